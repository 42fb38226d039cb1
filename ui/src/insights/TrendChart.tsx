import { useLayoutEffect, useRef } from "react";
import type { TrendEntry } from "./figures";

// The drawing's geometry, in view-box units.
const WIDTH = 760;
const HEIGHT = 220;
const PLOT_LEFT = 32;
const PLOT_RIGHT = 748;
const PLOT_WIDTH = PLOT_RIGHT - PLOT_LEFT;
const BASELINE = 196;
const SCALE_HEIGHT = 184;
const LABEL_Y = 210;
const MAX_BAR_WIDTH = 34;
const GRID_FRACTIONS = [0, 0.25, 0.5, 0.75, 1];

const MUTED = { fill: "var(--kv-text-muted)" };

interface BarProps {
  kind: "total" | "done";
  x: number;
  width: number;
  height: number;
  colour: string;
}

/** A bar rising from the baseline. */
function Bar({ kind, x, width, height, colour }: BarProps) {
  return (
    <rect
      className={`kv-trend-${kind}`}
      x={x}
      y={BASELINE - height}
      width={width}
      height={height}
      rx={2}
      style={{ fill: colour }}
    />
  );
}

interface TrendChartProps {
  data: TrendEntry[];
  max: number;
}

/** Stacked weekly bars: the done part dark at the bottom, the rest light above it. */
export function TrendChart({ data, max }: TrendChartProps) {
  const slot = data.length > 0 ? PLOT_WIDTH / data.length : PLOT_WIDTH;
  const barWidth = Math.min(MAX_BAR_WIDTH, 0.56 * slot);
  const height = (value: number) => (value / max) * SCALE_HEIGHT;
  // In a card narrower than the drawing the newest weeks, at its right end, are the ones in view.
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = scroller.current;
    if (box) box.scrollLeft = Math.max(0, box.scrollWidth - box.clientWidth);
  }, [data]);
  return (
    <div>
      <div ref={scroller} className="kv-trend-scroll" style={{ width: "100%", overflowX: "auto" }}>
        <svg
          width={WIDTH}
          height={HEIGHT}
          viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
          role="img"
          aria-label="近 8 周趋势"
        >
          {GRID_FRACTIONS.map((fraction) => {
            const y = BASELINE - fraction * SCALE_HEIGHT;
            return (
              <g key={fraction} className="kv-trend-grid">
                <line
                  x1={PLOT_LEFT}
                  x2={PLOT_RIGHT}
                  y1={y}
                  y2={y}
                  strokeWidth={1}
                  style={{ stroke: "var(--kv-border)" }}
                />
                <text x={26} y={y + 4} textAnchor="end" fontSize={10} style={MUTED}>
                  {Math.round(max * fraction)}
                </text>
              </g>
            );
          })}
          {data.map((entry, i) => {
            const slotLeft = PLOT_LEFT + i * slot;
            const x = slotLeft + (slot - barWidth) / 2;
            const total = height(entry.done + entry.pending);
            const done = height(entry.done);
            return (
              <g key={i} className="kv-trend-week">
                <Bar kind="total" x={x} width={barWidth} height={total} colour="var(--kv-moss-light)" />
                <Bar kind="done" x={x} width={barWidth} height={done} colour="var(--kv-moss)" />
                <text
                  x={slotLeft + slot / 2}
                  y={LABEL_Y}
                  textAnchor="middle"
                  fontSize={10}
                  style={MUTED}
                >
                  {entry.label}
                </text>
              </g>
            );
          })}
        </svg>
      </div>
      <div className="kv-chart-legend">
        <span>
          <span className="kv-legend-dot" style={{ background: "var(--kv-moss)" }} />
          已处理
        </span>
        <span>
          <span className="kv-legend-dot" style={{ background: "var(--kv-moss-light)" }} />
          待处理
        </span>
      </div>
    </div>
  );
}
