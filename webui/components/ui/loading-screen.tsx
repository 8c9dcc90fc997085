import styles from './loading-screen.module.css';

/** Three pulsing dots, shown while the page or a lazily loaded screen starts. */
export function ThreeDots({ className }: { className?: string }) {
  return (
    <svg className={className} width={30} height={14} viewBox="0 0 120 30" fill="var(--primary)" aria-hidden>
      <circle cx={15} cy={15} r={15}>
        <animate attributeName="r" from="15" to="15" begin="0s" dur="0.8s" values="15;9;15" calcMode="linear" repeatCount="indefinite" />
        <animate attributeName="fill-opacity" from="1" to="1" begin="0s" dur="0.8s" values="1;.5;1" calcMode="linear" repeatCount="indefinite" />
      </circle>
      <circle cx={60} cy={15} r={9} fillOpacity={0.3}>
        <animate attributeName="r" from="9" to="9" begin="0s" dur="0.8s" values="9;15;9" calcMode="linear" repeatCount="indefinite" />
        <animate attributeName="fill-opacity" from="0.5" to="0.5" begin="0s" dur="0.8s" values=".5;1;.5" calcMode="linear" repeatCount="indefinite" />
      </circle>
      <circle cx={105} cy={15} r={15}>
        <animate attributeName="r" from="15" to="15" begin="0s" dur="0.8s" values="15;9;15" calcMode="linear" repeatCount="indefinite" />
        <animate attributeName="fill-opacity" from="1" to="1" begin="0s" dur="0.8s" values="1;.5;1" calcMode="linear" repeatCount="indefinite" />
      </circle>
    </svg>
  );
}

export function LoadingScreen() {
  return (
    <div className={`${styles['loading-content']} no-dark`}>
      <ThreeDots />
    </div>
  );
}
