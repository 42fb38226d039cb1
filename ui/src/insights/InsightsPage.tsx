import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, type InsightRecord, type ProjectSummary, type UnitRecord } from "../bridge";
import { AlertCircleIcon } from "../shared/icons";
import { RadioGroup } from "../shared/RadioGroup";
import { BarList } from "./BarList";
import {
  categoryRanking,
  handlerRanking,
  keyFigures,
  periodRows,
  scaleMax,
  type RankEntry,
  trendEntries,
  unitRanking,
} from "./figures";
import {
  insightSince,
  PERIOD_KEYS,
  PERIOD_LABELS,
  periodRange,
  trendWeeks,
  type PeriodKey,
} from "./periods";
import { TrendChart } from "./TrendChart";

interface Loaded {
  projects: ProjectSummary[];
  units: UnitRecord[];
  rows: InsightRecord[];
}

const NOTHING_LOADED: Loaded = { projects: [], units: [], rows: [] };

function SkeletonGrid() {
  return (
    <div className="kv-kpi-grid" aria-hidden="true">
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className="kv-card">
          <div className="kv-skeleton" style={{ width: 80, height: 14 }} />
          <div className="kv-skeleton" style={{ width: 60, height: 32, marginTop: 8 }} />
        </div>
      ))}
    </div>
  );
}

function KpiCard({ label, value, color }: { label: string; value: number; color?: string }) {
  return (
    <div className="kv-card kv-kpi-card">
      <div className="kv-kpi-label">{label}</div>
      <div className="kv-kpi-value" style={color ? { color } : undefined}>
        {String(value)}
      </div>
    </div>
  );
}

/** A ranking with the scale maximum of its bars. */
function scaled(data: RankEntry[]): { data: RankEntry[]; max: number } {
  return { data, max: scaleMax(data.map(([, count]) => count)) };
}

function InsightCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="kv-card kv-insight-card">
      <h2 className="kv-insight-card-title">{title}</h2>
      {children}
    </div>
  );
}

/** The insights screen: key figures, an eight-week trend and three rankings of the op records. */
const PERIOD_OPTIONS = PERIOD_KEYS.map((key) => ({ value: key, label: PERIOD_LABELS[key] }));

export function InsightsPage() {
  // The earliest time any view can need, fixed for the visit.
  const [since] = useState(() => insightSince());
  const [loaded, setLoaded] = useState<Loaded>(NOTHING_LOADED);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [projectFilter, setProjectFilter] = useState("");
  const [period, setPeriod] = useState<PeriodKey>("week");
  // Counts loads, so that the answer of a load that was overtaken or outlived the visit is
  // dropped.
  const loadGeneration = useRef(0);

  const load = useCallback(async () => {
    const generation = ++loadGeneration.current;
    setLoading(true);
    setLoadFailed(false);
    try {
      const [projects, units, rows] = await Promise.all([
        invoke("feishu_fetch_projects"),
        invoke("feishu_fetch_all_units"),
        invoke("feishu_fetch_insight_records", { since }),
      ]);
      if (generation !== loadGeneration.current) return;
      setLoaded({ projects, units, rows });
    } catch (e) {
      if (generation !== loadGeneration.current) return;
      console.error("加载洞察数据失败:", e);
      setLoaded(NOTHING_LOADED);
      setLoadFailed(true);
    } finally {
      if (generation === loadGeneration.current) setLoading(false);
    }
  }, [since]);

  useEffect(() => {
    void load();
    return () => {
      loadGeneration.current++;
    };
  }, [load]);

  const { projects, units, rows } = loaded;
  const chosenRows = useMemo(
    () => periodRows(rows, projectFilter, periodRange(period)),
    [rows, projectFilter, period],
  );
  const figures = useMemo(() => keyFigures(chosenRows), [chosenRows]);
  const trend = useMemo(() => trendEntries(rows, projectFilter, trendWeeks()), [rows, projectFilter]);
  const trendMax = useMemo(() => scaleMax(trend.map((e) => e.done + e.pending)), [trend]);
  const byUnit = useMemo(() => scaled(unitRanking(chosenRows, units)), [chosenRows, units]);
  const byCategory = useMemo(() => scaled(categoryRanking(chosenRows)), [chosenRows]);
  const byHandler = useMemo(() => scaled(handlerRanking(chosenRows)), [chosenRows]);

  let content;
  if (loading) {
    content = <SkeletonGrid />;
  } else if (loadFailed) {
    content = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <AlertCircleIcon size={96} />
        </span>
        <div className="kv-empty-text">加载洞察数据失败</div>
        <button type="button" className="kv-btn kv-btn-secondary" onClick={() => void load()}>
          重试
        </button>
      </div>
    );
  } else {
    content = (
      <>
        <div className="kv-kpi-grid">
          <KpiCard label={`${PERIOD_LABELS[period]}新增`} value={figures.added} />
          <KpiCard label="已处理" value={figures.done} color="var(--kv-moss)" />
          <KpiCard label="待处理" value={figures.pending} color="var(--kv-coral)" />
          <KpiCard label="涉及单位数" value={figures.units} />
        </div>
        <div className="kv-insight-row">
          <InsightCard title="近 8 周趋势">
            <TrendChart data={trend} max={trendMax} />
          </InsightCard>
          <InsightCard title="各单位问题数">
            <BarList {...byUnit} color="var(--kv-moss-light)" />
          </InsightCard>
        </div>
        <div className="kv-insight-row">
          <InsightCard title="问题分类分布">
            <BarList {...byCategory} color="var(--kv-moss-light)" />
          </InsightCard>
          <InsightCard title="处理人工作量">
            <BarList {...byHandler} color="var(--kv-moss)" />
          </InsightCard>
        </div>
      </>
    );
  }

  return (
    <div>
      <div className="kv-page-header">
        <h1 className="kv-page-title">洞察</h1>
        <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <select
            className="kv-select"
            style={{ width: 180 }}
            aria-label="项目"
            value={projectFilter}
            onChange={(event) => setProjectFilter(event.target.value)}
          >
            <option value="">全部项目</option>
            {projects.map((project, i) => (
              <option key={`${i}-${project.record_id}`} value={project.record_id}>
                {project.name}
              </option>
            ))}
          </select>
          <RadioGroup label="统计周期" options={PERIOD_OPTIONS} value={period} onChange={setPeriod} />
        </div>
      </div>
      {content}
    </div>
  );
}
