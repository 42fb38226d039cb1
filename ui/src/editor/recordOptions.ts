// The choices of the record editor's selects and the unit field's suggestions.
import type { UnitRecord } from "../bridge";

export const STATUS_OPTIONS: readonly { value: string; label: string }[] = [
  { value: "待回复", label: "待回复" },
  { value: "处理中", label: "处理中" },
  { value: "已完成", label: "已完成" },
  { value: "搁置", label: "搁置" },
];

/** The stored 其它 is shown as 未知; 缺陷 can only be chosen here (the extraction never gives it). */
export const CATEGORY_OPTIONS: readonly { value: string; label: string }[] = [
  { value: "其它", label: "未知" },
  { value: "操作", label: "操作" },
  { value: "配置", label: "配置" },
  { value: "数据", label: "数据" },
  { value: "业务", label: "业务" },
  { value: "需求", label: "需求" },
  { value: "体验", label: "体验" },
  { value: "网络", label: "网络" },
  { value: "缺陷", label: "缺陷" },
];

/** How a choice that is not one of the list's is marked in the select. */
export const OUTSIDE_LIST_MARK = "（不在列表中）";

/**
 * The options of a select with a value that is not one of the list's (a status or a category
 * stored by another program, or given by an extraction) added first, as itself and marked: the
 * select shows what the record holds, and the stored value can be chosen again after another.
 */
export function withStoredValues(
  options: readonly { value: string; label: string }[],
  ...values: string[]
): readonly { value: string; label: string }[] {
  const outside = [...new Set(values)].filter((v) => !options.some((o) => o.value === v));
  if (outside.length === 0) return options;
  return [...outside.map((v) => ({ value: v, label: `${v || "（空）"}${OUTSIDE_LIST_MARK}` })), ...options];
}

/**
 * The units offered below the unit field: those whose name holds the text as a plain,
 * case-sensitive substring, in list order, leaving out an exact match; an empty text offers all.
 */
export function unitSuggestions(units: readonly UnitRecord[], text: string): UnitRecord[] {
  return units.filter((unit) => unit.name !== text && unit.name.includes(text));
}

/** The listed unit whose name is exactly the trimmed unit text, if any. */
export function findUnitByName(units: readonly UnitRecord[], text: string): UnitRecord | undefined {
  const name = text.trim();
  return units.find((unit) => unit.name === name);
}
