/** Stand-in for the settings page, which is not part of the Web UI yet; it says what will be shown there. */
import styles from './home.module.css';

export function SettingsPlaceholder() {
  return (
    <div className={styles['placeholder']} onContextMenu={(event) => event.preventDefault()}>
      <div className="window-header" data-tovak-drag-region>
        <div className="window-header-title">
          <div className="window-header-main-title">设置</div>
        </div>
      </div>
      <div className={styles['placeholder-body']}>
        这里将显示设置页面：外观、输入、模型服务商、开机自启动与用户数据。
      </div>
    </div>
  );
}
