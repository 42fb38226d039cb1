import type { FormEvent } from "react";

/**
 * A form's submit handler that runs `action` instead of sending the page anywhere: Enter in a
 * one-line field of the form presses its submit button, which the browser skips while that
 * button is disabled, so the key obeys the same rules as the button.
 */
export function submitWith(action: () => unknown) {
  return (event: FormEvent) => {
    event.preventDefault();
    void action();
  };
}
