// The object that the platform script puts on the page (the window and the test bridge alike).

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PageBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  openDialog(options: { multiple: false; filters: FileFilter[] }): Promise<string | null>;
  saveDialog(options: { defaultPath: string; filters: FileFilter[] }): Promise<string | null>;
  appVersion(): Promise<string>;
  listen(event: string, handler: (payload: any) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  destroyWindow(): Promise<void>;
  schemeUrl(scheme: string, path: string): string;
  /** Whether a file exists; shells that can't tell leave it out. */
  fileExists?(path: string): Promise<boolean>;
}

declare global {
  interface Window {
    __brindlewick?: PageBridge;
  }
}
