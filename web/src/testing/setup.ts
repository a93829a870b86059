// Set-up of the page's unit tests. Components and hooks render under React's strict mode, as
// the page itself renders them: effects mount, unmount and mount again, so a hook that
// leaks a timer, a listener or a stale answer across that shows it here.
import { configure } from "@testing-library/react";

configure({ reactStrictMode: true });
