import { USER_AVATAR_COLOR } from '@/store/chat-kinds';

/** A circle over a rounded body. */
export function PersonGlyph({ color = USER_AVATAR_COLOR }: { color?: string }) {
  return (
    <svg width={28} height={28} viewBox="0 0 28 28" aria-hidden>
      <circle cx={14} cy={9} r={5.5} fill={color} />
      <path d="M4 25c0-5.8 4.5-9.5 10-9.5s10 3.7 10 9.5z" fill={color} />
    </svg>
  );
}

/** A robot head with antenna, eyes and mouth. */
export function RobotGlyph({ color }: { color: string }) {
  return (
    <svg width={28} height={28} viewBox="0 0 28 28" aria-hidden>
      <circle cx={14} cy={3} r={2} fill={color} />
      <rect x={13} y={4} width={2} height={4} fill={color} />
      <rect x={4} y={8} width={20} height={17} rx={5} fill={color} />
      <rect x={1} y={13} width={3} height={7} rx={1.5} fill={color} />
      <rect x={24} y={13} width={3} height={7} rx={1.5} fill={color} />
      <circle cx={10} cy={15} r={2.2} fill="#fff" />
      <circle cx={18} cy={15} r={2.2} fill="#fff" />
      <rect x={10} y={20} width={8} height={1.8} rx={0.9} fill="#fff" />
    </svg>
  );
}

/** The avatar of a message: the person for the user, the kind's robot for the assistant. */
export function MessageAvatar({ role, robotColor }: { role: string; robotColor: string | null }) {
  return role === 'user' || robotColor === null ? <PersonGlyph /> : <RobotGlyph color={robotColor} />;
}
