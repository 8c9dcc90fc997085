import { StoreKey } from './constants';
import { DEFAULT_CONFIG } from './defaults';
import { createPersistStore } from './persist';

export const CONFIG_STORE_VERSION = 3.9;

/** The settings record. Its only operation is the builder's `update`. */
export const useAppConfig = createPersistStore({ ...DEFAULT_CONFIG }, () => ({}), {
  name: StoreKey.Config,
  version: CONFIG_STORE_VERSION,
  // Any stored version is taken as it is; fields it lacks keep their defaults through the shallow merge.
  migrate: (persistedState) => persistedState,
});

// The HTML result popup's title and text live only as long as the page; a popup still marked open from the
// last run would show empty.
if (useAppConfig.getState().showhtml) {
  useAppConfig.getState().update((config) => {
    config.showhtml = false;
  });
}
