// The main window's part of the page, loaded by the page start only in that window. The
// stylesheets are one file that both windows load (the build does not split them); its rules
// stand in this module's import order: the components' own sheets, then the shared index.
export { DesktopApp } from "./DesktopApp";
import "../styles/index.css";
