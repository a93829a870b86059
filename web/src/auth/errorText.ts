// The text a caught failure shows as: an error object's message, a command's non-blank
// failure string as it came, else the step's own fallback text.
import { localize } from "../i18n/uiLanguage";

function failureText(failure: unknown): string | null {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure.trim() !== "") return failure;
  return null;
}

export function errorText(failure: unknown, fallback: string): string {
  return failureText(failure) ?? localize(fallback);
}

/**
 * The same with the fallback kept in Chinese, for an error that is kept and translated only
 * where it is shown, so that a change of the interface language translates it too.
 */
export function keptErrorText(failure: unknown, fallback: string): string {
  return failureText(failure) ?? fallback;
}
