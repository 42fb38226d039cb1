// Switches the time zone of the test process (Node reads TZ again when it is set), for tables
// of times that must come out the same, or differently, in several zones.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const original = env.TZ;

export function setTimeZone(zone: string): void {
  env.TZ = zone;
}

export function restoreTimeZone(): void {
  if (original === undefined) delete env.TZ;
  else env.TZ = original;
}
