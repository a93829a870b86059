// The stored interviews: one page of the list with its search, and one interview in full.
// Each change of token, page or search starts a new list generation that empties the list and
// the selection; answers of older requests are dropped, whatever order they come in.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { fetchInterview, listInterviews } from "../interview/interviewApi";
import type { InterviewDetailView, InterviewId, SavedInterview } from "../interview/records";

export const MAX_HISTORY_SEARCH = 200;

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
  // The list generation changes with token, page and search; the request counter also with
  // every refresh, so only the newest list answer is taken.
  const listGeneration = useRef(0);
  const listRequest = useRef(0);
  const detailRequest = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(
    (token: string, wantedPage: number, query: string) => {
      const mine = ++listRequest.current;
      if (!token) return;
      listInterviews(token, wantedPage, query).then(
        (reply) => {
          if (!mounted.current || mine !== listRequest.current) return;
          setSessions(reply.sessions);
          setPages(reply.pages);
          setTotal(reply.total);
          setPage(reply.page);
        },
        () => {
          if (!mounted.current || mine !== listRequest.current) return;
          setError(localize("无法加载面试记录"));
        },
      );
    },
    [],
  );

  useEffect(() => {
    listGeneration.current += 1;
    detailRequest.current += 1;
    setSessions([]);
    setSelected(null);
    setIsLoadingSession(false);
    setError("");
    load(accessToken, page, search);
  }, [accessToken, page, search, load]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const current = useRef({ accessToken, page, search });
  current.current = { accessToken, page, search };

  const refreshHistory = useCallback(() => {
    const { accessToken: token, page: shownPage, search: query } = current.current;
    load(token, shownPage, query);
  }, [load]);

  const setHistoryPage = useCallback((wanted: number) => setPage(wanted), []);

  const searchHistory = useCallback((text: string) => {
    setPage(1);
    setSearch(String(text).slice(0, MAX_HISTORY_SEARCH));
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
