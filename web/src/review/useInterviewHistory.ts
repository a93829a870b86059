// The stored interviews: one page of the list with its search, and one interview in full.
// Each change of page or search, and signing in or out, starts a new list generation that
// empties the list and the selection; answers of older requests are dropped, whatever order
// they come in. A token renewal (one token replaced by another) is the same user: the list
// loads again with the new token and the page, the search and the selection stay.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { fetchInterview, listInterviews } from "../interview/interviewApi";
import type { InterviewDetailView, InterviewId, SavedInterview } from "../interview/records";
import { cutText, MAX_HISTORY_SEARCH, replyPage, replyPages, replyTotal } from "./historyView";

export { MAX_HISTORY_SEARCH } from "./historyView";

export interface InterviewHistory {
  historyPage: number;
  historyPages: number;
  historyTotal: number;
  historySearch: string;
  setHistoryPage: (page: number) => void;
  searchHistory: (text: string) => void;
  savedSessions: SavedInterview[];
  selectedSession: InterviewDetailView | null;
  isLoadingSession: boolean;
  error: string;
  refreshHistory: () => void;
  selectSavedSession: (id: InterviewId) => void;
}

export function useInterviewHistory(accessToken: string): InterviewHistory {
  const [page, setPage] = useState(1);
  const [pages, setPages] = useState(1);
  const [total, setTotal] = useState(0);
  const [search, setSearch] = useState("");
  const [sessions, setSessions] = useState<SavedInterview[]>([]);
  const [selected, setSelected] = useState<InterviewDetailView | null>(null);
  const [isLoadingSession, setIsLoadingSession] = useState(false);
  const [error, setError] = useState("");
  // The list generation changes with page, search and signing in or out; the request counter
  // also with every refresh and renewal, so only the newest list answer is taken.
  const listGeneration = useRef(0);
  const listRequest = useRef(0);
  const detailRequest = useRef(0);
  const mounted = useRef(true);
  // Set when a reply moved the page: the load of the corrected page may not move it again.
  const corrected = useRef(false);
  const signedIn = accessToken !== "";

  const current = useRef({ accessToken, page, search });
  current.current = { accessToken, page, search };

  const load = useCallback((token: string, wantedPage: number, query: string, mayCorrect: boolean) => {
    const mine = ++listRequest.current;
    if (!token) return;
    listInterviews(token, wantedPage, query).then(
      (reply) => {
        if (!mounted.current || mine !== listRequest.current) return;
        const replyPageCount = replyPages(reply.pages);
        setSessions(reply.sessions);
        setPages(replyPageCount);
        setTotal(replyTotal(reply.total, reply.sessions.length));
        // The service may correct the page: once per request, and only to a page it has.
        const correction = replyPage(reply.page, replyPageCount);
        if (mayCorrect && correction !== null && correction !== wantedPage) {
          corrected.current = true;
          setPage(correction);
        }
      },
      () => {
        if (!mounted.current || mine !== listRequest.current) return;
        setError(localize("无法加载面试记录"));
      },
    );
  }, []);

  useEffect(() => {
    listGeneration.current += 1;
    detailRequest.current += 1;
    setSessions([]);
    setSelected(null);
    setIsLoadingSession(false);
    setError("");
    const mayCorrect = !corrected.current;
    corrected.current = false;
    load(current.current.accessToken, page, search, mayCorrect);
  }, [signedIn, page, search, load]);

  // Signing out forgets where the list stood.
  useEffect(() => {
    if (signedIn) return;
    setPage(1);
    setSearch("");
  }, [signedIn]);

  const previousToken = useRef(accessToken);
  useEffect(() => {
    const before = previousToken.current;
    previousToken.current = accessToken;
    if (!before || !accessToken || before === accessToken) return;
    const { page: shownPage, search: query } = current.current;
    load(accessToken, shownPage, query, true);
  }, [accessToken, load]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refreshHistory = useCallback(() => {
    const { accessToken: token, page: shownPage, search: query } = current.current;
    load(token, shownPage, query, true);
  }, [load]);

  // Pages beyond the last are the service's to correct; what is not a page number is ignored.
  const setHistoryPage = useCallback((wanted: number) => {
    if (Number.isSafeInteger(wanted) && wanted >= 1) setPage(wanted);
  }, []);

  const searchHistory = useCallback((text: string) => {
    setPage(1);
    setSearch(cutText(String(text ?? ""), MAX_HISTORY_SEARCH));
  }, []);

  const selectSavedSession = useCallback((id: InterviewId) => {
    const token = current.current.accessToken;
    const generation = listGeneration.current;
    const mine = ++detailRequest.current;
    setIsLoadingSession(true);
    setError("");
    const isLatest = () => mounted.current && generation === listGeneration.current && mine === detailRequest.current;
    fetchInterview(token, id).then(
      (detail) => {
        if (!isLatest()) return;
        setSelected(detail);
        setIsLoadingSession(false);
      },
      (failure: unknown) => {
        if (!isLatest()) return;
        setError(failure instanceof Error && failure.message ? failure.message : localize("无法加载面试记录"));
        setIsLoadingSession(false);
      },
    );
  }, []);

  return {
    historyPage: page,
    historyPages: pages,
    historyTotal: total,
    historySearch: search,
    setHistoryPage,
    searchHistory,
    savedSessions: sessions,
    selectedSession: selected,
    isLoadingSession,
    error,
    refreshHistory,
    selectSavedSession,
  };
}
