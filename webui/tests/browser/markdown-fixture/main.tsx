/**
 * Test page for the message renderer: draws one `Markdown` with handlers that
 * record their calls, so browser tests can check layout-dependent behaviour.
 */
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import '@/styles/globals.css';
import { ChatKindContext, Markdown, type ActionEvent } from '@/components/markdown';

type Call = [string, ...string[]];

interface FixtureApi {
  calls: Call[];
  render(
    content: string,
    options?: { steaming?: boolean; topPadding?: number; listHeight?: number; shownFrom?: 'start' | 'end' },
  ): void;
}

declare global {
  interface Window {
    fixture: FixtureApi;
  }
}

const record =
  (name: string) =>
  (event: ActionEvent, ...texts: string[]) => {
    event.preventDefault();
    window.fixture.calls.push([name, ...texts]);
  };

const handlers = {
  dosubmit: record('dosubmit'),
  dosubmit_hid: record('dosubmit_hid'),
  doUpdateMsg: record('doUpdateMsg'),
  doinput: record('doinput'),
  doinput2: record('doinput2'),
  doinput3: record('doinput3'),
};

const root = createRoot(document.getElementById('root')!);

window.fixture = {
  calls: [],
  render(content, options = {}) {
    flushSync(() =>
      root.render(
        // Drawn as a text of the 指令 kind: stored texts are read from its folder.
        <ChatKindContext.Provider value="1">
          <div
            // With a height, the text scrolls inside the box, as in the chat's message list; its text can be
            // selected, as a message's.
            id="list"
            style={{ userSelect: 'text', paddingTop: options.topPadding ?? 0, width: 600, height: options.listHeight, overflowY: options.listHeight ? 'auto' : undefined }}
          >
            <Markdown content={content} steaming={options.steaming} shownFrom={options.shownFrom} {...handlers} />
          </div>
        </ChatKindContext.Provider>,
      ),
    );
  },
};
