// The text a caught failure shows as: an error object's message, a command's non-blank
// failure string as it came, else the step's own fallback text.
import { localize } from "../i18n/uiLanguage";

export function errorText(failure: unknown, fallback: string): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure.trim() !== "") return failure;
  return localize(fallback);
}
