import { StoreKey } from './constants';
import { DEFAULT_UPDATE_STATE } from './defaults';
import { createPersistStore } from './persist';

export const UPDATE_STORE_VERSION = 1;

/** Version record shown on the settings page. A stored record of another version is ignored. */
export const useUpdateStore = createPersistStore(
  { ...DEFAULT_UPDATE_STATE },
  (set) => ({
    setv(version: string) {
      set({ version });
    },
    setremotev(remoteVersion: string) {
      set({ remoteVersion });
    },
  }),
  { name: StoreKey.Update, version: UPDATE_STORE_VERSION },
);
