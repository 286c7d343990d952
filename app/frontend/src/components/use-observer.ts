import { notifyManager } from "@tanstack/react-query";
import { useCallback, useSyncExternalStore } from "react";

type Observer<T> = { subscribe(listener: (result: T) => void): () => void; getCurrentResult(): T };

/** The current result of an observer that outlives the component showing it. */
export function useObserver<T>(observer: Observer<T>): T {
  const subscribe = useCallback((onChange: () => void) => observer.subscribe(notifyManager.batchCalls(onChange)), [observer]);
  return useSyncExternalStore(subscribe, () => observer.getCurrentResult());
}
