import styles from './loading-screen.module.css';

/**
 * Three pulsing dots, shown while the page, a lazily loaded screen or the first words of a reply are on
 * their way. They pulse by transform and opacity, which need no layout: an SVG animation of the circles'
 * radius laid the page out again at every frame for as long as the dots were shown. `data-waiting` lets
 * the chat page know that a frame is drawn at every refresh until the content arrives.
 */
export function ThreeDots({ className }: { className?: string }) {
  return (
    <span className={className ? `${styles['three-dots']} ${className}` : styles['three-dots']} aria-hidden data-waiting>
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
