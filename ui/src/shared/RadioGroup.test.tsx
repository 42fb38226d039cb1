import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { RadioGroup } from "./RadioGroup";

const OPTIONS = [
  { value: "week", label: "本周" },
  { value: "lastWeek", label: "上周" },
  { value: "month", label: "本月" },
  { value: "quarter", label: "本季度" },
] as const;

function Switch({ onChange }: { onChange: (value: string) => void }) {
  const [value, setValue] = useState<string>("week");
  return (
    <>
      <button type="button">之前</button>
      <RadioGroup
        label="统计周期"
        options={OPTIONS}
        value={value}
        onChange={(v) => {
          setValue(v);
          onChange(v);
        }}
      />
      <button type="button">之后</button>
    </>
  );
}

describe("RadioGroup", () => {
  it("is one tab stop, on the chosen option, announced as checked", async () => {
    const user = userEvent.setup();
    render(<Switch onChange={vi.fn()} />);
    expect(screen.getByRole("radiogroup", { name: "统计周期" })).toBeInTheDocument();
    await user.tab();
    await user.tab();
    expect(screen.getByRole("radio", { name: "本周" })).toHaveFocus();
    expect(screen.getByRole("radio", { name: "本周" })).toHaveAttribute("aria-checked", "true");
    await user.tab();
    expect(screen.getByRole("button", { name: "之后" })).toHaveFocus();
  });

  it.each([
    ["{ArrowRight}", "上周"],
    ["{ArrowDown}", "上周"],
    ["{ArrowLeft}", "本季度"],
    ["{ArrowUp}", "本季度"],
    ["{End}", "本季度"],
    ["{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}", "本周"],
    ["{End}{Home}", "本周"],
  ])("%s moves to and chooses %s", async (keys, label) => {
    const onChange = vi.fn();
    const user = userEvent.setup();
    render(<Switch onChange={onChange} />);
    screen.getByRole("radio", { name: "本周" }).focus();
    await user.keyboard(keys);
    const now = screen.getByRole("radio", { name: label });
    expect(now).toHaveFocus();
    expect(now).toHaveAttribute("aria-checked", "true");
    expect(now).toHaveAttribute("tabindex", "0");
    expect(screen.getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")).toEqual([now]);
    expect(onChange).toHaveBeenLastCalledWith(OPTIONS.find((o) => o.label === label)?.value);
  });
});
