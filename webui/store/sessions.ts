/** New sessions and masks; they read the config store, so they stand apart from the record types. */
import { useAppConfig } from './config';
import { newId } from './id';
import type { Mask, ModelConfig, Session } from './records';

/** A new mask carries a copy of the config store's model settings as they are now. */
export function createEmptyMask(): Mask {
  return {
    id: newId(),
    avatar: '',
    name: '',
    model: '',
    context: [],
    modelConfig: JSON.parse(JSON.stringify(useAppConfig.getState().modelConfig)) as ModelConfig,
  };
}

export function createEmptySession(): Session {
  return {
    id: newId(),
    topic: '',
    ctype: '-1',
    messages: [],
    lastUpdate: Date.now(),
    lastSummarizeIndex: 0,
    odllen: 0,
    mask: createEmptyMask(),
  };
}
