// The model service's records as the pages read them.
export type { DownloadPhase, DownloadProgress } from '../stores/model_preparation_store';

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  files_ready: boolean;
  check_failed: boolean;
  download_available: boolean;
  ready: boolean;
  is_default: boolean;
}

export interface ModelState {
  model_root: string;
  default_asr_model_id: string;
  default_model_ready: boolean;
  models: ModelInfo[];
}

export interface ChangeModelRootResult {
  model_root: string;
  moved_repositories: string[];
}
