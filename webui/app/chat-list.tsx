'use client';
import { useEffect, useRef, type MouseEvent } from 'react';
import Image from 'next/image';
import { DragDropContext, Draggable, Droppable, type DropResult } from '@hello-pangea/dnd';
import { useLocation, useNavigate } from 'react-router-dom';
import { useChatStore } from '@/store/chat';
import { Path } from '@/store/constants';
import type { Mask } from '@/store/records';
import { chatKind } from '@/store/chat-kinds';
import styles from './home.module.css';

export function KindIcon({ ctype }: { ctype: string }) {
  return <Image src={chatKind(ctype).icon} alt="logo" width={30} height={30} unoptimized priority />;
}

export interface ChatItemProps {
  title: string;
  ctype: string;
  id: string;
  index: number;
  selected: boolean;
  narrow: boolean;
  onClick: (event: MouseEvent) => void;
  /** Handed over by the list; the item does not show them. */
  time: string;
  count: number;
  mask: Mask;
}

/** Scrolls `item` into the middle of its list's visible area. */
function centreInList(item: HTMLElement) {
  const list = item.closest<HTMLElement>('[data-chat-list-scroll]');
  if (!list) return;
  const itemTop = item.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  list.scrollTop = itemTop - (list.clientHeight - item.offsetHeight) / 2;
}

export function ChatItem(props: ChatItemProps) {
  const element = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (props.selected && element.current) centreInList(element.current);
  }, [props.selected]);

  const classes = [styles['chat-item'], props.narrow && styles['chat-item-narrow'], props.selected && styles['chat-item-selected']];
  return (
    <Draggable draggableId={props.id} index={props.index}>
      {(provided) => (
        <div
          ref={(el) => {
            element.current = el;
            provided.innerRef(el);
          }}
          {...provided.draggableProps}
          {...provided.dragHandleProps}
          className={classes.filter(Boolean).join(' ')}
          onClick={props.onClick}
          title={`${props.title}模块`}
          data-chat-item
          data-ctype={props.ctype}
          data-selected={props.selected}
        >
          <div className={`${styles['chat-item-icon']} no-dark`}>
            <KindIcon ctype={props.ctype} />
          </div>
          {!props.narrow && <div className={styles['chat-item-title']}>{props.title}</div>}
        </div>
      )}
    </Draggable>
  );
}

/** The sessions in store order; click selects, dragging reorders. */
export function ChatList({ narrow }: { narrow: boolean }) {
  const sessions = useChatStore((state) => state.sessions);
  const currentIndex = useChatStore((state) => state.currentSessionIndex);
  const selectSession = useChatStore((state) => state.selectSession);
  const moveSession = useChatStore((state) => state.moveSession);
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const marking = pathname === Path.Home || pathname === Path.Chat;

  const onDragEnd = ({ source, destination }: DropResult) => {
    if (!destination) return;
    if (destination.droppableId === source.droppableId && destination.index === source.index) return;
    moveSession(source.index, destination.index);
  };

  return (
    <DragDropContext onDragEnd={onDragEnd}>
      <Droppable droppableId="chat-list">
        {(provided) => (
          <div className={styles['chat-list']} ref={provided.innerRef} {...provided.droppableProps}>
            {sessions.map((session, index) => (
              <ChatItem
                key={session.id}
                id={session.id}
                index={index}
                title={session.topic}
                ctype={session.ctype}
                time={new Date(session.lastUpdate).toLocaleString()}
                count={session.messages.length}
                mask={session.mask}
                selected={marking && index === currentIndex}
                narrow={narrow}
                onClick={(event) => {
                  // The drag-and-drop library cancels the click that ends a drag.
                  if (event.defaultPrevented) return;
                  navigate(Path.Chat);
                  selectSession(index);
                }}
              />
            ))}
            {provided.placeholder}
          </div>
        )}
      </Droppable>
    </DragDropContext>
  );
}
