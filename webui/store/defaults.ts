import type { AppConfig, ModelConfig, UpdateState } from './records';
import { getClientConfig } from './client-config';
import { DEFAULT_SIDEBAR_WIDTH } from './constants';

/** Theme choices offered by the settings page, in this order. */
export const THEMES = ['dark', 'light', 'auto'] as const;

export const DEFAULT_MODEL_CONFIG: ModelConfig = {
  historyMessageCount: 6,
  getinfo: true,
};

export const DEFAULT_CONFIG: AppConfig = {
  lastUpdate: Date.now(),
  submitKey: 'Enter',
  avatar: '1f464',
  fontSize: 13,
  fontFamily: '',
  autoboot: false,
  theme: 'light',
  tightBorder: !!getClientConfig().isApp,
  sendPreviewBubble: true,
  enableAutoGenerateTitle: true,
  sidebarWidth: DEFAULT_SIDEBAR_WIDTH,
  nowday: 0,
  showhtml: false,
  disablePromptHint: false,
  dontShowMaskSplashScreen: false,
  hideBuiltinMasks: false,
  customModels: '',
  lis: '',
  charcal: true,
  modelConfig: { ...DEFAULT_MODEL_CONFIG },
};

export const DEFAULT_UPDATE_STATE: UpdateState = {
  versionType: 'tag',
  lastUpdate: 0,
  version: 'v0.0.0',
  remoteVersion: '',
};
