import styles from './loading-screen.module.css';

/**
 * Three pulsing dots, shown while the page, a lazily loaded screen or the first words of a reply are on
 * their way. They pulse by transform and opacity, which the compositor animates on its own: an animation
 * that needs the page's own frames (an SVG one) would put every key typed meanwhile into a 60 Hz sequence.
 */
export function ThreeDots({ className }: { className?: string }) {
  return (
    <span className={`${styles['three-dots']} ${className ?? ''}`} aria-hidden>
      <span />
      <span />
      <span />
    </span>
  );
}

export function LoadingScreen() {
  return (
    <div className={`${styles['loading-content']} no-dark`}>
      <ThreeDots />
    </div>
  );
}
