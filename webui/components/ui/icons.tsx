import type { SVGProps } from 'react';

type IconProps = SVGProps<SVGSVGElement>;

/** A 16 × 16 line icon drawn in the current text colour. */
function LineIcon({ children, ...props }: IconProps) {
  return (
    <svg
      width={16}
      height={16}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden
      {...props}
    >
      {children}
    </svg>
  );
}

export const ConfirmIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M3 8.5l3.2 3.2L13 4.8" />
  </LineIcon>
);

export const CancelIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <circle cx={8} cy={8} r={5.8} />
    <path d="M6 6l4 4M10 6l-4 4" />
  </LineIcon>
);

export const CloseIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M3.5 3.5l9 9M12.5 3.5l-9 9" />
  </LineIcon>
);

/** Maximise: four outward corners. */
export const MaxIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M2.5 6V2.5H6M10 2.5h3.5V6M13.5 10v3.5H10M6 13.5H2.5V10" />
  </LineIcon>
);

/** Restore: four inward corners. */
export const MinIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M6 2.5V6H2.5M13.5 6H10V2.5M10 13.5V10h3.5M2.5 10H6v3.5" />
  </LineIcon>
);

export const DownIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M4 6l4 4 4-4" />
  </LineIcon>
);

export const ReloadIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M13 8a5 5 0 1 1-1.5-3.6" />
    <path d="M12 1.8v2.9H9.1" />
  </LineIcon>
);

export const UploadIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M8 10.5V2.5M4.8 5.5L8 2.5l3.2 3" />
    <path d="M2.5 10.5v3h11v-3" />
  </LineIcon>
);

export const DownloadIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M8 2.5v8M4.8 7.5L8 10.5l3.2-3" />
    <path d="M2.5 10.5v3h11v-3" />
  </LineIcon>
);

/** Clear: a broom. */
export const ClearIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M10.5 2l-2.7 5.2" />
    <path d="M5.2 7.2h5.2l1.1 2H4.1z" />
    <path d="M4.1 9.2L3 14h10l-1.5-4.8M6.5 14l.6-2.8M9.6 14l-.3-2.8" />
  </LineIcon>
);

export const SettingsIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <circle cx={8} cy={8} r={2} />
    <path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" />
    <circle cx={8} cy={8} r={4.3} />
  </LineIcon>
);

export const CopyIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <rect x={5.5} y={5.5} width={8} height={8} rx={1.5} />
    <path d="M10.5 5.5V3.8a1.3 1.3 0 0 0-1.3-1.3H3.8a1.3 1.3 0 0 0-1.3 1.3v5.4a1.3 1.3 0 0 0 1.3 1.3h1.7" />
  </LineIcon>
);

/** Send: a paper plane. */
export const SendIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M14 2L2 7l5 2 2 5z" />
    <path d="M14 2L7 9" />
  </LineIcon>
);

export const StopIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <circle cx={8} cy={8} r={5.8} />
    <rect x={6} y={6} width={4} height={4} rx={0.6} />
  </LineIcon>
);

/** Export / share: a box with an arrow leaving it. */
export const ExportIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M9.5 2.5h4v4M13.5 2.5L7.5 8.5" />
    <path d="M11.5 9.5v3a1 1 0 0 1-1 1h-7a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1h3" />
  </LineIcon>
);

export const ReturnIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M6 3.5L2.5 7 6 10.5" />
    <path d="M2.5 7h7a3.5 3.5 0 0 1 0 7H8" />
  </LineIcon>
);


/** A file: a page with its corner turned down. */
export const FileIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M4 1.8h5l3 3v9.4H4z" />
    <path d="M9 1.8v3h3" />
  </LineIcon>
);

export const RegenerateIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M13 8a5 5 0 1 1-1.5-3.5" />
    <path d="M12 2v3h-3" />
  </LineIcon>
);

export const DeleteIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" />
  </LineIcon>
);

export const EditIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M10.5 2.5l3 3-7.5 7.5H3v-3z" />
  </LineIcon>
);

export const MoreIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M4.5 6.5 8 10l3.5-3.5" />
  </LineIcon>
);
