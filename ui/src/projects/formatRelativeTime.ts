/** How long ago a time was, in words ("3 天前"); the empty text for 0 (no time). */
export function formatRelativeTime(seconds: number): string {
  if (!seconds) return "";
  const minutes = Math.floor((Date.now() - seconds * 1000) / 60000);
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} 天前`;
  return `${Math.floor(days / 30)} 个月前`;
}
