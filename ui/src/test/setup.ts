import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, expect } from "vitest";

import { keyFaults } from "./fakeBridge";

afterEach(() => {
  cleanup();
  delete window.__KAVRO__;
  // Every call the fake bridge got had the argument keys the native command table takes.
  expect(keyFaults.splice(0), "argument keys the native command table does not take").toEqual([]);
});
