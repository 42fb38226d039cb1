// The controls of the record editor's form. Every field is a box holding its label first, so each
// label has the same space above it: the gap between the form's rows.
import type { CSSProperties, ReactNode, Ref } from "react";

export interface FieldProps {
  label: string;
  id: string;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

interface FieldBoxProps {
  label: string;
  /** The id of the control the label names. */
  id: string;
  style?: CSSProperties;
  boxRef?: Ref<HTMLDivElement>;
  children: ReactNode;
}

/** A field's box: its label first, then its control. */
export function FieldBox({ label, id, style, boxRef, children }: FieldBoxProps) {
  return (
    <div ref={boxRef} style={style}>
      <label className="kv-modal-label" htmlFor={id}>
        {label}
      </label>
      {children}
    </div>
  );
}

/** A one-line input under its label. */
export function InputField({ label, id, type, placeholder, value, disabled, onChange }: FieldProps & {
  type?: string;
  placeholder?: string;
}) {
  return (
    <FieldBox label={label} id={id}>
      <input
        id={id}
        className="kv-modal-input"
        type={type}
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </FieldBox>
  );
}

/** A 3-row text box under its label. */
export function TextareaField({ label, id, placeholder, value, disabled, onChange }: FieldProps & {
  placeholder: string;
}) {
  return (
    // The form scrolls when it is taller than the dialog (an open source view): the text boxes
    // keep their three rows instead of being squeezed to fit.
    <FieldBox label={label} id={id} style={{ flexShrink: 0 }}>
      <textarea
        id={id}
        className="kv-modal-textarea"
        rows={3}
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </FieldBox>
  );
}

/** A select of `options`, which hold the value shown (see withStoredValues). */
export function SelectField({ label, id, options, value, disabled, onChange }: FieldProps & {
  options: readonly { value: string; label: string }[];
}) {
  return (
    <FieldBox label={label} id={id}>
      <select
        id={id}
        className="kv-select"
        style={{ width: "100%" }}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </FieldBox>
  );
}

interface SourceViewProps {
  open: boolean;
  onToggle: () => void;
  /** The transcript; empty while the stored one is still being read. */
  text: string;
}

/** The record's source transcript, shown under the form on request. */
export function SourceView({ open, onToggle, text }: SourceViewProps) {
  return (
    <div>
      <button type="button" className="kv-btn kv-btn-secondary kv-btn-sm" onClick={onToggle}>
        {open ? "收起原文" : "查看原文"}
      </button>
      {open && (
        <pre
          className="kv-record-source"
          style={{
            marginTop: 8,
            padding: 12,
            maxHeight: 200,
            overflowY: "auto",
            whiteSpace: "pre-wrap",
            overflowWrap: "anywhere",
            fontFamily: "inherit",
            fontSize: 13,
            background: "var(--kv-mint)",
            borderRadius: "var(--kv-radius-sm)",
          }}
        >
          {text || "加载中…"}
        </pre>
      )}
    </div>
  );
}
