import { useLayoutEffect, useRef, useState } from "react";
import type { TrendEntry } from "./figures";

// The drawing's geometry, in pixels. Its width is its card's: the value axis at the left and
// every week are always in view; 760 until the card has been measured.
const WIDTH = 760;
const HEIGHT = 220;
const PLOT_LEFT = 32;
/** The axis numbers end this far left of the plot. */
const AXIS_GAP = 6;
/** About the width of one digit of the axis numbers (font size 10), and room before them. */
const DIGIT_WIDTH = 6;
const AXIS_MARGIN = 2;
/** Room right of the plot, for half of the last week's label. */
const PLOT_END_GAP = 12;
/** Below this the week labels would run into each other; a narrower card scrolls the drawing. */
const MIN_WIDTH = 300;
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

/**
 * The drawing's width: the content width of the box behind `ref`, followed as the box changes
 * size (the window, the rail), never below MIN_WIDTH; WIDTH before the first measurement or
 * where nothing is laid out.
 */
function useBoxWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [value, setValue] = useState(WIDTH);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const take = (measured: number) => {
      if (measured > 0) setValue(Math.max(MIN_WIDTH, Math.floor(measured)));
    };
    take(box.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) take(entry.contentRect.width);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, []);
  return { ref, value };
}

/** Stacked weekly bars: the done part dark at the bottom, the rest light above it. */
export function TrendChart({ data, max }: TrendChartProps) {
  const width = useBoxWidth();
  const plotRight = width.value - PLOT_END_GAP;
  // The plot starts further right when the largest axis number is too long for the usual room.
  const plotLeft = Math.max(PLOT_LEFT, AXIS_MARGIN + String(Math.round(max)).length * DIGIT_WIDTH + AXIS_GAP);
  const plotWidth = plotRight - plotLeft;
  const slot = data.length > 0 ? plotWidth / data.length : plotWidth;
  const barWidth = Math.min(MAX_BAR_WIDTH, 0.56 * slot);
  const height = (value: number) => (value / max) * SCALE_HEIGHT;
  return (
    <div>
      <div ref={width.ref} className="kv-trend-scroll" style={{ width: "100%", overflowX: "auto" }}>
        <svg
          width={width.value}
          height={HEIGHT}
          viewBox={`0 0 ${width.value} ${HEIGHT}`}
          style={{ display: "block" }}
          role="img"
          aria-label="近 8 周趋势"
        >
          {GRID_FRACTIONS.map((fraction) => {
            const y = BASELINE - fraction * SCALE_HEIGHT;
            return (
              <g key={fraction} className="kv-trend-grid">
                <line
                  x1={plotLeft}
                  x2={plotRight}
                  y1={y}
                  y2={y}
                  strokeWidth={1}
                  style={{ stroke: "var(--kv-border)" }}
                />
                <text x={plotLeft - AXIS_GAP} y={y + 4} textAnchor="end" fontSize={10} style={MUTED}>
                  {Math.round(max * fraction)}
                </text>
              </g>
            );
          })}
          {data.map((entry, i) => {
            const slotLeft = plotLeft + i * slot;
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
