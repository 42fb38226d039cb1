import type { RankEntry } from "./figures";

interface BarListProps {
  data: RankEntry[];
  max: number;
  color: string;
}

/** A ranked list: per entry its label, a bar scaled to `max` and its count. */
export function BarList({ data, max, color }: BarListProps) {
  if (data.length === 0) return <div className="kv-barlist-empty">暂无数据</div>;
  return (
    <div className="kv-barlist">
      {data.map(([label, count], i) => (
        <div key={i} className="kv-barlist-row">
          <span className="kv-barlist-label" title={label}>
            {label}
          </span>
          <div className="kv-barlist-track">
            <div
              className="kv-barlist-bar"
              style={{ width: `${(count / max) * 100}%`, background: color }}
            />
          </div>
          <span className="kv-barlist-count">{count}</span>
        </div>
      ))}
    </div>
  );
}
