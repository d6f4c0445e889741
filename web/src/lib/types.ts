// Records shared by the interface: the filter catalogue and the native replies.

export type ParamValue = number | boolean | string;
export type ParamMap = Record<string, ParamValue>;

export interface SelectOption {
  id: string;
  label: string;
}
export interface HueChip {
  label: string;
  hue: number;
}
export interface VisibleIf {
  param: string;
  equals: ParamValue;
}

interface ParamBase {
  id: string;
  label: string;
  hint?: string;
  visible_if?: VisibleIf;
}
export interface SliderParam extends ParamBase {
  kind: 'slider';
  min: number;
  max: number;
  step: number;
  default: number;
  unit?: string;
  signed?: boolean;
  wrap?: boolean;
}
export interface CheckboxParam extends ParamBase {
  kind: 'checkbox';
  default: boolean;
}
export interface SelectParam extends ParamBase {
  kind: 'select';
  options: SelectOption[];
  default: string;
}
export interface HueParam extends ParamBase {
  kind: 'hue';
  default: number;
  chips?: HueChip[];
}
export type Param = SliderParam | CheckboxParam | SelectParam | HueParam;

export interface ParamGroup {
  id: string;
  label: string;
  params: Param[];
}
export interface Preset {
  id: string;
  label: string;
  values: ParamMap;
}
export interface FilterSchema {
  id: string;
  version: number;
  name: string;
  hint: string;
  groups: ParamGroup[];
  presets: Preset[];
  dice?: unknown[];
}

/** One chain entry; its JSON form is one `StepIn` of `render_base`. */
export interface Step {
  filter: string;
  params: ParamMap;
  /** The user preset chosen for the step, while its values are the preset's; never stored or sent. */
  preset?: string;
}

export type Tier = 'draft' | 'fit';
export type Which = 'source' | 'result';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Histogram {
  r: number[];
  g: number[];
  b: number[];
  luma: number[];
  over: number;
  under: number;
  total: number;
}

export interface ImageInfo {
  name: string;
  width: number;
  height: number;
  bytes: number;
  make: string | null;
  model: string | null;
  takenAt: string | null;
  hasExif: boolean;
  hasIcc: boolean;
  orientation: number;
}

/** An open photo: the reply of `open_image` and the path it was opened from. */
export interface OpenedPhoto extends ImageInfo {
  path: string;
}

export interface PreviewFrame {
  url: string;
  w: number;
  h: number;
  version: number;
  hist?: Histogram;
}

export interface SavedFile {
  path: string;
  bytes: number;
  ms: number;
}

/** What a save writes: the chain the user committed and the path of the photo it is for. */
export interface SaveWhat {
  steps: Step[];
  photo: string;
}

export interface Versions {
  app: string;
  engine: string;
}

export interface DropHandlers {
  over: (on: boolean) => void;
  drop: (path: string, name: string) => void;
  /** The dropped file's name is not valid UTF-8: the failure to show; nothing is opened. */
  refused: (failure: string) => void;
}

/** The interface's only way to the native half. */
export interface Backend {
  pickAndOpen(): Promise<OpenedPhoto | null>;
  openDropped(path: unknown): Promise<OpenedPhoto | null>;
  launchFile(): Promise<string | null>;
  thumbUrl(path: string, openedAt: number): string;
  close(): Promise<void>;
  schema(): Promise<FilterSchema[]>;
  setPreviewSize(edge: number): Promise<unknown>;
  renderBase(steps: Step[], which: Which, tier: Tier, marks: number): Promise<PreviewFrame>;
  renderRegion(rect: Rect, outW: number, outH: number, which: Which, marks: number): Promise<PreviewFrame>;
  /** Without `what` the engine writes the chain of its last base render over the open photo. */
  saveAs(quality: number, fileName: string, saveDir: string | null, edge: number | null, what?: SaveWhat): Promise<SavedFile | null>;
  saveCompare(
    quality: number,
    fileName: string,
    at: number,
    saveDir: string | null,
    edge: number | null,
    what?: SaveWhat,
  ): Promise<SavedFile | null>;
  setTitle(name: string | null, dirty: boolean): void;
  onDrop(handlers: DropHandlers): () => void;
  onCloseRequested(test: () => boolean, asker: (action: () => void) => void): () => void;
  versions(): Promise<Versions>;
  notices(): Promise<string>;
  openExternal(url: string): void;
}
