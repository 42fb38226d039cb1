import type { CSSProperties } from "react";

/**
 * A page title that holds a name of any length (a project name comes from the backend): one
 * line, cut with an ellipsis, so that it never grows out of the fixed-height page header over
 * the content below it.
 */
export const ONE_LINE_TITLE: CSSProperties = {
  margin: 0,
  minWidth: 0,
  // "clip", not "hidden": the title stays readable to the WebDriver text of the end-to-end tests.
  overflow: "clip",
  textOverflow: "ellipsis",
  whiteSpace: "nowrap",
};
