/** Whether the rail link to `target` is the current one for `pathname`. */
export function isNavLinkActive(target: string, pathname: string): boolean {
  if (target === "/") return pathname === "/";
  return pathname === target || pathname.startsWith(`${target}/`);
}
