import type { KnowledgeFolder } from '@/client/api';
import { IconButton } from '@/components/ui/icon-button';
import { ClearIcon, ConfirmIcon, ReloadIcon } from '@/components/ui/icons';
import { List, ListItem } from '@/components/ui/list';
import { Locale } from '@/locales';
import type { KnowledgeEmbedding } from '@/client/api';
import {
  addKnowledgeFolder,
  editKnowledgeModel,
  editKnowledgePath,
  isEmbedding,
  isIndexing,
  saveKnowledgeModel,
  reindexKnowledgeFolder,
  removeKnowledgeFolder,
  useKnowledgeSettings,
} from './knowledge-model';
import styles from './settings.module.css';

const texts = Locale.Settings.Knowledge;

function sizeText(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.ceil(bytes / 1024)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function stateText(folder: KnowledgeFolder): string {
  if (folder.state === 'queued') return texts.Queued;
  if (folder.state === 'indexing') return texts.Indexing(`${folder.filesDone}/${folder.filesTotal}`);
  return texts.Ready;
}

function FolderItem({ folder }: { folder: KnowledgeFolder }) {
  const summary =
    texts.Files(folder.files) + '，' + sizeText(folder.indexedBytes) + (folder.skipped > 0 ? texts.Skipped(folder.skipped) : '') + '；' + stateText(folder);
  return (
    <ListItem
      title={folder.path}
      subTitle={
        <>
          <div>{summary}</div>
          {folder.lastError && <div data-knowledge-error>{texts.LastError + folder.lastError}</div>}
        </>
      }
    >
      <div className={styles.buttons} data-knowledge-folder={folder.path} data-state={folder.state}>
        {isIndexing(folder) && (
          <progress
            aria-label={stateText(folder)}
            max={Math.max(folder.filesTotal, 1)}
            value={folder.state === 'queued' ? undefined : folder.filesDone}
          />
        )}
        <IconButton icon={<ReloadIcon />} text={texts.Reindex} aria={texts.Reindex + folder.path} bordered onClick={() => void reindexKnowledgeFolder(folder.id)} />
        <IconButton icon={<ClearIcon />} text={texts.Remove} aria={texts.Remove + folder.path} bordered onClick={() => void removeKnowledgeFolder(folder.id)} />
      </div>
    </ListItem>
  );
}

function embeddingText(embedding: KnowledgeEmbedding): string {
  if (!embedding.model) return texts.NoModel;
  if (embedding.error) return texts.ModelFailed + embedding.error;
  return texts.Vectors(`${embedding.vectors}/${embedding.chunks}`);
}

/** The embedding model: with one, search also goes by meaning; the vectors' progress below it. */
function EmbeddingItem() {
  const model = useKnowledgeSettings((s) => s.model);
  const embedding = useKnowledgeSettings((s) => s.embedding);
  return (
    <ListItem title={texts.Model} subTitle={<div data-knowledge-embedding>{embeddingText(embedding)}</div>}>
      <div className={styles.buttons}>
        {isEmbedding(embedding) && <progress aria-label={texts.Model} max={Math.max(embedding.chunks, 1)} value={embedding.vectors} />}
        <input
          type="text"
          size={20}
          aria-label={texts.Model}
          placeholder={texts.ModelPlaceholder}
          spellCheck={false}
          value={model}
          onChange={(e) => editKnowledgeModel(e.target.value)}
        />
        <IconButton icon={<ConfirmIcon />} text={texts.Save} aria={texts.Model + texts.Save} bordered onClick={() => void saveKnowledgeModel()} />
      </div>
    </ListItem>
  );
}

/** The folders of the knowledge base: what each holds, how far its indexing is, and adding, re-indexing, removing. */
export function KnowledgeList() {
  const folders = useKnowledgeSettings((s) => s.folders);
  const path = useKnowledgeSettings((s) => s.path);
  return (
    <List>
      <ListItem title={texts.Title} subTitle={texts.SubTitle}>
        <div className={styles.buttons}>
          <input
            type="text"
            size={24}
            aria-label={texts.Path}
            placeholder={texts.PathPlaceholder}
            spellCheck={false}
            value={path}
            onChange={(e) => editKnowledgePath(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void addKnowledgeFolder();
            }}
          />
          <IconButton icon={<ConfirmIcon />} text={texts.Add} aria={texts.Title + texts.Add} bordered onClick={() => void addKnowledgeFolder()} />
        </div>
      </ListItem>
      {folders.length === 0 ? (
        <ListItem title={texts.Empty} />
      ) : (
        folders.map((folder) => <FolderItem key={folder.id} folder={folder} />)
      )}
      <EmbeddingItem />
    </List>
  );
}
