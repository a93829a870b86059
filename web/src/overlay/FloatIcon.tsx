// Small stroked icons of the overlay. Each glyph is drawn twice: an outline group that the
// transparent themes stroke wide in the halo colour, then the foreground.
import { useId, type ReactNode } from "react";

export type FloatIconName =
  | "book"
  | "settings"
  | "mic"
  | "stop"
  | "link"
  | "close"
  | "sun"
  | "moon"
  | "black"
  | "white"
  | "chevron"
  | "refresh";

const LETTER_A = "M7.8 15.2 11 6.8l3.2 8.4M9 12.3h4";

/** The glyph; `cutout` names the icon's mask that lets what lies behind show through. */
function glyph(name: FloatIconName, cutout: string): ReactNode {
  switch (name) {
    case "book":
      return (
        <>
          <path d="M11 6.5C9.2 5 6.6 4.5 3.5 4.8v11.4c3.1-.3 5.7.2 7.5 1.7 1.8-1.5 4.4-2 7.5-1.7V4.8c-3.1-.3-5.7.2-7.5 1.7Z" />
          <path d="M11 6.5v11.4" />
        </>
      );
    case "settings":
      return (
        <>
          <circle cx="11" cy="11" r="2.8" />
          <path d="M11 2.8v2.1M11 17.1v2.1M2.8 11h2.1M17.1 11h2.1M5.2 5.2l1.5 1.5M15.3 15.3l1.5 1.5M5.2 16.8l1.5-1.5M15.3 6.7l1.5-1.5" />
          <circle cx="11" cy="11" r="5.6" />
        </>
      );
    case "mic":
      return (
        <>
          <rect x="8" y="3" width="6" height="10" rx="3" />
          <path d="M5 10.5a6 6 0 0 0 12 0M11 16.5V19M8 19h6" />
        </>
      );
    case "stop":
      return <rect x="6" y="6" width="10" height="10" rx="2.2" fill="currentColor" />;
    case "link":
      return (
        <>
          <rect x="2.5" y="4.5" width="11" height="8" rx="1.5" />
          <path d="M6 16h4M8 12.5V16" />
          <rect x="15" y="7" width="4.5" height="9.5" rx="1.2" />
        </>
      );
    case "close":
      return <path d="M6 6l10 10M16 6 6 16" />;
    case "sun":
      return (
        <>
          <circle cx="11" cy="11" r="3.6" />
          <path d="M11 2.5v2M11 17.5v2M2.5 11h2M17.5 11h2M5 5l1.4 1.4M15.6 15.6 17 17M5 17l1.4-1.4M15.6 6.4 17 5" />
        </>
      );
    case "moon":
      return <path d="M17.5 13.4A7 7 0 0 1 8.6 4.5a7 7 0 1 0 8.9 8.9Z" />;
    case "black":
      return (
        <>
          <rect x="3.5" y="3.5" width="15" height="15" rx="3.5" />
          <path d={LETTER_A} />
        </>
      );
    case "white":
      // The letter is cut out of the filled square, so it shows the button's own background,
      // whatever colour the theme and the pressed state give it.
      return <rect x="3.5" y="3.5" width="15" height="15" rx="3.5" fill="currentColor" mask={`url(#${cutout})`} />;
    case "chevron":
      return <path d="m6.5 9 4.5 4.5L15.5 9" />;
    case "refresh":
      return (
        <>
          <path d="M17.5 11a6.5 6.5 0 1 1-2-4.7" />
          <path d="M16.2 3.4v3.5h-3.5" />
        </>
      );
  }
}

export interface FloatIconProps {
  name: FloatIconName;
  size?: number;
}

export function FloatIcon({ name, size = 16 }: FloatIconProps) {
  const cutout = `float-icon-cutout-${useId().replace(/[^\w-]/g, "")}`;
  const drawn = glyph(name, cutout);
  return (
    <svg
      className="float-icon"
      width={size}
      height={size}
      viewBox="0 0 22 22"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {name === "white" ? (
        <mask id={cutout} maskUnits="userSpaceOnUse" x="0" y="0" width="22" height="22">
          <rect width="22" height="22" fill="#ffffff" />
          <path d={LETTER_A} stroke="#000000" />
        </mask>
      ) : null}
      <g className="float-icon-outline">{drawn}</g>
      <g className="float-icon-foreground">{drawn}</g>
    </svg>
  );
}
