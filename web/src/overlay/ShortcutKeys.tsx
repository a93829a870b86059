// An action's current keys, one box per part, from the bindings in context.
import { useContext } from "react";
import { formatAccelerator, type ShortcutAction } from "./accelerators";
import { ShortcutBindingsContext } from "./useFloatingControls";

export function useActionKeys(action: ShortcutAction): string[] {
  const bindings = useContext(ShortcutBindingsContext);
  return formatAccelerator(bindings[action] ?? "");
}

export function ShortcutKeys({ action }: { action: ShortcutAction }) {
  const parts = useActionKeys(action);
  return (
    <span className="float-keys" aria-hidden="true">
      {parts.map((part, index) => (
        <kbd key={index}>{part}</kbd>
      ))}
    </span>
  );
}
