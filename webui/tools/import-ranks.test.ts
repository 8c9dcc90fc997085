import { describe, expect, it } from 'vitest';
import { wrongImports } from './import-ranks.mjs';

function check(file: string, source: string): string[] {
  return wrongImports(new Map([[file, source]]));
}

describe('the import ranks', () => {
  it.each([
    ['store/chat.ts', "import { Chat } from '@/components/chat/chat';", 'store may not import components/chat'],
    ['client/api.ts', "import { useChatStore } from '../store/chat';", 'client may not import store'],
    ['components/ui/toast.tsx', "import type { Message } from '@/store/records';", 'components/ui may not import store'],
    ['store/config.ts', "export { popToast } from '@/components/ui/toast';", 'store may not import components/ui'],
    ['components/markdown/links.ts', "const page = await import('../chat/chat');", 'components/markdown may not import components/chat'],
    ['components/chat/chat.tsx', "import '@/app/screen';", 'components/chat may not import app'],
    ['locales/index.ts', "import {\n  serverApi,\n} from '@/client/connection';", 'locales may not import client'],
  ])('refuses %s importing upward or sideways', (file, source, reason) => {
    const [found, ...more] = check(file, source);
    expect(found).toContain(reason);
    expect(more).toEqual([]);
  });

  it.each([
    ['app/screen.tsx', "import { Chat } from '@/components/chat/chat';\nimport { useChatStore } from '@/store/chat';"],
    ['components/chat/chat.tsx', "import { Markdown } from '@/components/markdown';\nimport styles from './chat.module.css';"],
    ['components/markdown/env.ts', "export { popToast } from '@/components/ui/toast';\nimport { useAppConfig } from '@/store/config';"],
    ['store/chat.ts', "import { invokeHost } from '@/client/bridge';\nimport { newId } from './id';\nimport { create } from 'zustand';"],
    ['client/api.ts', "import { envelope } from './envelope';\n// import { useChatStore } from '@/store/chat' is not wanted"],
  ])('lets %s import downward, within its folder and packages', (file, source) => {
    expect(check(file, source)).toEqual([]);
  });
});
