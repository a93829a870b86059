import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import type { InterviewDetailView, SavedInterview } from "../interview/records";
import { useInterviewHistory } from "./useInterviewHistory";

const api = vi.hoisted(() => ({ listInterviews: vi.fn(), fetchInterview: vi.fn() }));
vi.mock("../interview/interviewApi", () => api);

interface Pending<T> {
  args: unknown[];
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}
let lists: Pending<unknown>[];
let details: Pending<unknown>[];

const session = (id: number): SavedInterview => ({
  id,
  title: `T${id}`,
  createdAt: id,
  durationSeconds: null,
  transcriptCount: null,
  reviewStatus: "ready",
});
const page = (number: number, ids: number[], pages = 5) => ({ records: [], sessions: ids.map(session), pages, total: 40, page: number });
const detail = (id: number): InterviewDetailView => ({ ...session(id), transcriptCount: 0, transcript: [], turns: [] });

beforeEach(() => {
  setUiLanguage("zh");
  lists = [];
  details = [];
  api.listInterviews.mockImplementation((...args: unknown[]) => new Promise((resolve, reject) => lists.push({ args, resolve, reject })));
  api.fetchInterview.mockImplementation((...args: unknown[]) => new Promise((resolve, reject) => details.push({ args, resolve, reject })));
});
afterEach(cleanup);

const settle = () => act(async () => {});

// Hooks render under strict mode: the first load runs twice on mount, and only the newer
// request's answer counts.
const latest = <T,>(list: Pending<T>[]) => list[list.length - 1];

describe("useInterviewHistory", () => {
  it("loads a page; the service's correction of the page loads once more", async () => {
    const { result } = renderHook(() => useInterviewHistory("tok"));
    expect(latest(lists).args).toEqual(["tok", 1, ""]);
    const mountLoads = lists.length;
    act(() => result.current.setHistoryPage(5));
    await act(async () => latest(lists).resolve(page(3, [31, 32], 3)));
    expect(lists.slice(mountLoads).map((entry) => entry.args[1])).toEqual([5, 3]);
    await act(async () => latest(lists).resolve(page(3, [31, 32], 3)));
    expect(lists).toHaveLength(mountLoads + 2);
    expect([result.current.historyPage, result.current.historyPages, result.current.historyTotal]).toEqual([3, 3, 40]);
    expect(result.current.savedSessions.map((entry) => entry.id)).toEqual([31, 32]);
    // The first answer comes last and is dropped.
    await act(async () => lists[0].resolve(page(1, [1])));
    expect(result.current.savedSessions.map((entry) => entry.id)).toEqual([31, 32]);
  });

  it("searches from page 1 with the first 200 characters; a failure shows its text", async () => {
    const { result } = renderHook(() => useInterviewHistory("tok"));
    act(() => result.current.setHistoryPage(2));
    act(() => result.current.searchHistory("x".repeat(250)));
    expect(latest(lists).args).toEqual(["tok", 1, "x".repeat(200)]);
    expect(result.current.historySearch).toHaveLength(200);
    await act(async () => latest(lists).reject(new Error("boom")));
    expect(result.current.error).toBe("无法加载面试记录");
  });

  it("shows only the latest selection, and refreshing keeps the list and the selection", async () => {
    const { result } = renderHook(() => useInterviewHistory("tok"));
    await act(async () => latest(lists).resolve(page(1, [1, 2])));
    act(() => result.current.selectSavedSession(1));
    act(() => result.current.selectSavedSession(2));
    expect(result.current.isLoadingSession).toBe(true);
    await act(async () => details[1].resolve(detail(2)));
    await act(async () => details[0].resolve(detail(1)));
    expect(result.current.selectedSession?.id).toBe(2);
    expect(result.current.isLoadingSession).toBe(false);

    act(() => result.current.refreshHistory());
    expect(latest(lists).args).toEqual(["tok", 1, ""]);
    expect(result.current.savedSessions).toHaveLength(2);
    await act(async () => latest(lists).resolve(page(1, [9, 1, 2])));
    expect(result.current.savedSessions.map((entry) => entry.id)).toEqual([9, 1, 2]);
    expect(result.current.selectedSession?.id).toBe(2);

    act(() => result.current.selectSavedSession(9));
    await act(async () => latest(details).reject(new Error("服务暂时不可用 (500)")));
    expect(result.current.error).toBe("服务暂时不可用 (500)");
    expect(result.current.isLoadingSession).toBe(false);
  });

  it("a corrected page loads once; a second correction or a page out of range is not taken", async () => {
    const { result } = renderHook(() => useInterviewHistory("tok"));
    const mountLoads = lists.length;
    act(() => result.current.setHistoryPage(5));
    await act(async () => latest(lists).resolve(page(3, [31], 3)));
    // The service moves the corrected request once more: no further load.
    await act(async () => latest(lists).resolve(page(2, [21], 3)));
    expect(lists.slice(mountLoads).map((entry) => entry.args[1])).toEqual([5, 3]);
    expect([result.current.historyPage, result.current.savedSessions[0].id]).toEqual([3, 21]);

    for (const wrong of [0, 4, 2.5, "2", null]) {
      act(() => result.current.setHistoryPage(1));
      const before = lists.length;
      await act(async () => latest(lists).resolve({ ...page(1, [1], 3), page: wrong }));
      expect(lists, String(wrong)).toHaveLength(before);
      expect(result.current.historyPage).toBe(1);
      act(() => result.current.setHistoryPage(3));
      await act(async () => latest(lists).resolve(page(3, [31], 3)));
    }
    // Junk page counts and totals read as one page and the entries shown.
    act(() => result.current.setHistoryPage(1));
    await act(async () => latest(lists).resolve({ ...page(1, [1, 2]), pages: -2, total: "many" }));
    expect([result.current.historyPages, result.current.historyTotal]).toEqual([1, 2]);
  });

  it("a search cut at 200 units keeps whole characters", () => {
    const { result } = renderHook(() => useInterviewHistory("tok"));
    act(() => result.current.searchHistory(`${"x".repeat(199)}😀${"y".repeat(50)}`));
    expect(latest(lists).args).toEqual(["tok", 1, "x".repeat(199)]);
  });

  it("a renewed token keeps the page, the search and the selection and loads the list with it", async () => {
    const { result, rerender } = renderHook(({ token }) => useInterviewHistory(token), { initialProps: { token: "a" } });
    act(() => result.current.searchHistory("acme"));
    act(() => result.current.setHistoryPage(2));
    await act(async () => latest(lists).resolve(page(2, [21, 22])));
    act(() => result.current.selectSavedSession(22));
    rerender({ token: "b" });
    expect(latest(lists).args).toEqual(["b", 2, "acme"]);
    // The detail asked for before the renewal still lands.
    await act(async () => latest(details).resolve(detail(22)));
    await act(async () => latest(lists).resolve(page(2, [21, 22])));
    expect(result.current.selectedSession?.id).toBe(22);
    expect([result.current.historyPage, result.current.historySearch, result.current.savedSessions.length]).toEqual([2, "acme", 2]);
  });

  it("signing out empties the list and the selection and forgets page and search", async () => {
    const { result, rerender } = renderHook(({ token }) => useInterviewHistory(token), { initialProps: { token: "a" } });
    act(() => result.current.searchHistory("acme"));
    await act(async () => latest(lists).resolve(page(1, [1])));
    act(() => result.current.selectSavedSession(1));
    rerender({ token: "" });
    await act(async () => details[0].resolve(detail(1)));
    expect([result.current.savedSessions, result.current.selectedSession, result.current.isLoadingSession]).toEqual([[], null, false]);
    expect([result.current.historyPage, result.current.historySearch]).toEqual([1, ""]);
    const requested = lists.length;
    await settle();
    expect(lists).toHaveLength(requested);
    rerender({ token: "c" });
    expect(latest(lists).args).toEqual(["c", 1, ""]);
  });
});
