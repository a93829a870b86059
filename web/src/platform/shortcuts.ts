// System-wide keyboard shortcuts through the host's global-shortcut service.
//
// The wire (shared with the host's src/platform/qt/services/service_global_shortcut.cpp):
//   plugin:global-shortcut|register {shortcuts: string[], handler: Channel, actions?: [{id, description}]}
//     -> null | {needsFocus: true}
//     The page registers one accelerator per call; `actions` names it for the desktop (a stable
//     id and a text the desktop may show). Events on `handler`:
//     {shortcut: string (the accelerator as registered), id: number, state: "Pressed" | "Released"};
//     and, where the desktop binds shortcuts itself, {shortcut, id, error: "<accelerator>: <why>"}
//     once when it holds the shortcut no more (it ended the binding and the host could not bind
//     it again): the registration has ended, as a refused one.
//     Errors: a malformed accelerator (the grammar's text), "already registered", a grab that
//     another client holds, a shortcut the desktop refused or left out (a clear text; nothing is
//     registered). Where the desktop binds shortcuts itself the answer waits for it, and it binds
//     the calls that arrive together as one set, so a page sends a burst without waiting between.
//     {needsFocus: true}: the shortcuts work only while the application's window has the focus.
//   plugin:global-shortcut|unregister {shortcuts: string[]} -> null; idempotent.
// Registrations belong to the page's document: a reload drops them.
import { Channel, invoke } from "./host";

export type ShortcutState = "Pressed" | "Released";

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: ShortcutState;
}

/** How the desktop knows a shortcut: an id that stays the same from run to run, and a text it shows. */
export interface ShortcutAction {
  id: string;
  description: string;
}

export interface ShortcutRegistration {
  /** The shortcut fires only while the application's window has the focus. */
  needsFocus: boolean;
}

type ShortcutMessage = ShortcutEvent | { shortcut: string; id: number; error: string };

/**
 * Registers one accelerator; the handler sees each press and release. `onLost` hears, with the
 * host's text, that a registration which succeeded has ended without the page asking.
 */
export function registerShortcut(
  accelerator: string,
  handler: (event: ShortcutEvent) => void,
  action?: ShortcutAction,
  onLost?: (failure: string) => void,
): Promise<ShortcutRegistration> {
  let channel: Channel<ShortcutMessage>;
  try {
    channel = new Channel<ShortcutMessage>((message) => {
      if (typeof message === "object" && message !== null && "error" in message) onLost?.(String(message.error));
      else handler(message);
    });
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
  const args = { shortcuts: [accelerator], handler: channel, ...(action ? { actions: [action] } : {}) };
  return invoke<{ needsFocus?: unknown } | null>("plugin:global-shortcut|register", args).then((answer) => ({
    needsFocus: answer?.needsFocus === true,
  }));
}

/** Removes the accelerators in one call; unknown ones are ignored by the host. */
export function unregisterShortcuts(accelerators: readonly string[]): Promise<void> {
  return invoke<null>("plugin:global-shortcut|unregister", { shortcuts: [...accelerators] }).then(() => {});
}
