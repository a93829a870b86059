// The window's shape until the window-mode module takes over: framed, 1,180 × 760 and
// centred in the work area for the screens before sign-in; the small frameless toolbar
// (352 × 82) once signed in.
import { hostWindow } from "../platform/window";

const FRAMED = { width: 1180, height: 760 };
const TOOLBAR = { width: 352, height: 82 };

export async function applyProvisionalWindow(framed: boolean): Promise<void> {
  const size = framed ? FRAMED : TOOLBAR;
  await hostWindow.setDecorations(framed);
  await hostWindow.setSize(size.width, size.height, "logical");
  const monitor = await hostWindow.currentMonitor();
  if (!monitor) return;
  const { position, size: area } = monitor.workArea;
  const x = position.x + Math.max(0, Math.round((area.width - size.width * monitor.scaleFactor) / 2));
  const y = position.y + Math.max(0, Math.round((area.height - size.height * monitor.scaleFactor) / 2));
  await hostWindow.setPosition(x, y, "physical");
}
