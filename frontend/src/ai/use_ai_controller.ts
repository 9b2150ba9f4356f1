// A page's AI state controller for one task, mounted while the page shows it. The page keys
// the component that uses it by task id, so a new task gets a new controller.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { AiStateController, type AiCommands, type AiControllerSnapshot } from './ai_state_controller';

export function useAiController<R>(
  taskId: string,
  commands: AiCommands,
): { controller: AiStateController<R>; snapshot: AiControllerSnapshot<R> } {
  const [controller] = useState(() => new AiStateController<R>(taskId, commands));
  useEffect(() => {
    void controller.mount();
    return () => controller.unmount();
  }, [controller]);
  const snapshot = useSyncExternalStore(controller.subscribe, controller.snapshot);
  return { controller, snapshot };
}
