// Type declarations of quiltra for Node.js. The option keys are the
// library's option table (quiltra_option_at) in camelCase; the binding's
// test holds these interfaces to the table the library reports.
/// <reference types="node" />

/** One image: a path (string or file: URL), encoded JPEG/PNG/BMP bytes
 *  (a Buffer, any typed array or an ArrayBuffer; read in place during the
 *  call, so leave it unchanged until the promise settles), or raw pixels. */
export type Input = string | URL | ArrayBufferView | ArrayBuffer | RawImage;

/** Raw 8-bit straight RGBA pixels, rows stride bytes apart (0 or absent:
 *  4 * width); data needs at least stride * (height - 1) + 4 * width bytes. */
export interface RawImage {
  data: ArrayBufferView | ArrayBuffer;
  width: number;
  height: number;
  stride?: number;
}

/** What format: 'rgba' resolves with: the canvas, rows of 4 * width bytes. */
export interface RawResult {
  data: Buffer;
  width: number;
  height: number;
}

/** The output format; without it an output path's extension decides,
 *  then an input's format (any ASCII case is taken). */
export type Format = 'jpeg' | 'jpg' | 'png' | 'bmp' | 'webp' | 'rgba';

export type Anchor =
  | 'top-left' | 'top' | 'top-right' | 'left' | 'centre' | 'center' | 'right'
  | 'bottom-left' | 'bottom' | 'bottom-right' | number;
export type Align = 'start' | 'centre' | 'center' | 'end' | number;
export type Filter = 'nearest' | 'area' | 'lanczos3' | number;
/** How the top is composited where it lies (the header's "Blend modes"). */
export type BlendMode =
  | 'over' | 'clear' | 'source' | 'in' | 'out' | 'atop' | 'dest' | 'dest-over' | 'dest-in' | 'dest-out'
  | 'dest-atop' | 'xor' | 'add' | 'saturate' | 'multiply' | 'screen' | 'overlay' | 'darken' | 'lighten'
  | 'colour-dodge' | 'color-dodge' | 'colour-burn' | 'color-burn' | 'hard-light' | 'soft-light'
  | 'difference' | 'exclusion' | number;
/** How an image is scaled to its box: inside it, covering it (cut to
 *  it), or stretched to it. */
export type Fit = 'contain' | 'cover' | 'fill' | number;
export type Metadata = 'drop' | 'keep' | number;
export type ColourRule = 'ignore' | 'keep' | 'srgb' | 'auto' | number;
/** 0xRRGGBBAA, '#rrggbb', '#rrggbbaa', '#rgb', '#rgba', 'r,g,b[,a]', a CSS
 *  colour name ('white', 'rebeccapurple', 'transparent'), or [r, g, b(, a)]
 *  with each 0..255 (alpha opaque unless given). */
export type Colour = number | string | [number, number, number] | [number, number, number, number];
/** true or false; also 1, 0 and the texts 'true', 'false', 'yes', 'no',
 *  'on', 'off', as the library reads flags. */
export type Flag = boolean | 0 | 1 | string;

/** Options every operation takes. */
export interface CommonOptions {
  /** Write this file (whole or not at all) and resolve with undefined;
   *  absent: resolve with the encoded bytes. */
  output?: string | URL | null;
  format?: Format | null;
  /** Aborting cancels the call at its next check, up to the moment the
   *  output is put in place: it rejects with an AbortError (code
   *  'E_CANCELLED', cause: the signal's reason) and writes nothing. */
  signal?: AbortSignal | null;
  /** Called on the JS thread with (0, total) before the first input is
   *  read, after each input, and (total, total) just before encoding;
   *  returning true cancels the call, and an exception it throws cancels
   *  the call and is what the call rejects with. */
  progress?: ((done: number, total: number) => boolean | void) | null;
  /** JPEG quality 1..100 (0: 90). */
  jpegQuality?: number | null;
  /** Alias of jpegQuality. */
  quality?: number | null;
  /** PNG compression effort, higher packs harder (0: the process-wide setting, 8 by default). */
  pngEffort?: number | null;
  /** WebP quality 1..100, lossy quality or lossless effort (0: 80). */
  webpQuality?: number | null;
  /** Write WebP losslessly. */
  webpLossless?: boolean | null;
  /** Colour of every pixel no image covers (0: transparent black). */
  background?: Colour | null;
  /** Composite everything over the background made opaque. */
  flatten?: Flag | null;
  /** Flush the output file to stable storage before resolving. */
  durable?: Flag | null;
  /** Alias of durable. */
  sync?: Flag | null;
  /** Turn each input upright by its EXIF orientation. */
  orient?: Flag | null;
  /** Threads for this call (0 or 1: the worker's thread; negative, as
   *  THREADS_AUTO: one per CPU); the same bytes for every value. */
  threads?: number | null;
  /** Refuse an input that declares more pixels, before decoding it
   *  (E_LIMIT); default 178956970, as Python's; 0: no limit. */
  maxPixels?: number | bigint | null;
  /** Refuse a canvas of more pixels, before making it (E_LIMIT); default
   *  2^28, as Python's; 0: no limit. */
  maxCanvasPixels?: number | bigint | null;
  /** 'keep': the chosen input's EXIF (rewritten for the output) and XMP go
   *  into the output (default 'drop'; see the header's "Metadata and colour"). */
  metadata?: Metadata | null;
  /** 'keep': the chosen input's ICC profile written, other inputs converted
   *  into it; 'srgb': inputs with a profile converted to sRGB; 'auto': srgb
   *  when the inputs' profiles differ, else keep (default 'ignore'). */
  colour?: ColourRule | null;
  /** Alias of colour. */
  color?: ColourRule | null;
}

/** The font and colour of captions and text. */
export interface TextStyle {
  /** A TrueType or OpenType font: its file (a path or file: URL) or its
   *  bytes; default DejaVu Sans. */
  font?: string | URL | ArrayBufferView | ArrayBuffer | null;
  /** Pixels per em, 0..1024 (0: 14 for captions, 32 for text). */
  fontSize?: number | null;
  /** Colour of the captions and the text (0: opaque black). */
  captionColour?: Colour | null;
  /** Alias of captionColour. */
  captionColor?: Colour | null;
  /** Alias of captionColour. */
  textColour?: Colour | null;
  /** Alias of captionColour. */
  textColor?: Colour | null;
}

/** Captions under each image of concat and grid. */
export interface CaptionOptions extends TextStyle {
  /** A caption under each image from this template: %f its file name (""
   *  for an image in memory), %n its index, %w and %h its size, %% a %. */
  caption?: string | null;
  /** One caption per image (null: none for that one), instead of caption. */
  captions?: readonly (string | null)[] | null;
}

export interface OverlayOptions extends CommonOptions {
  /** Column of the top's top-left pixel (from the anchored edge); default 0. */
  x?: number | null;
  /** Row likewise; default 0. */
  y?: number | null;
  /** Scales the top's alpha, 0..1; default 1. */
  opacity?: number | null;
  /** The base's edge x and y count from (default top-left). */
  anchor?: Anchor | null;
  /** Keep the canvas at the base's size, cutting what sticks out. */
  clip?: Flag | null;
  /** How the top is composited (default over, the plain overlay). */
  blendMode?: BlendMode | null;
  /** Alias of blendMode. */
  mode?: BlendMode | null;
  /** Repeat the top across the whole canvas from where it lands (the
   *  canvas does not grow then). */
  tile?: Flag | null;
}

export interface BlendOptions extends CommonOptions {
  /** The weight of b, 0..1; default 0.5. */
  alpha?: number | null;
}

export interface ConcatOptions extends CommonOptions, CaptionOptions {
  /** Stack the images (left aligned) instead of side by side. */
  vertical?: boolean | null;
  /** Resolve with { result, placements }: where each input landed. */
  layout?: boolean | null;
  /** Pixels of background between images. */
  gap?: number | null;
  /** Pixels of background around the whole. */
  margin?: number | null;
  /** Where a shorter image sits across the strip (default start). */
  align?: Align | null;
  /** Leave out inputs that cannot be read or decoded. */
  skipUnreadable?: Flag | null;
}

export interface GridOptions extends CommonOptions, CaptionOptions {
  /** Cells to a row; default 4. */
  columns?: number | null;
  /** Square cells of this side, or [width, height]; default 256. */
  cell?: number | [number, number] | null;
  /** Resolve with { result, placements }: where each input landed. */
  layout?: boolean | null;
  /** Pixels of background between cells. */
  gap?: number | null;
  /** Pixels of background around the whole. */
  margin?: number | null;
  /** Width of the cells (0: the cell side). */
  cellWidth?: number | null;
  /** Height of the cells (0: the cell side). */
  cellHeight?: number | null;
  /** Where an image sits in its cell (default centre). */
  anchor?: Anchor | null;
  /** Scale smaller images up to fit as well. */
  enlarge?: Flag | null;
  /** How scaled images are sampled (default nearest). */
  filter?: Filter | null;
  /** How each image fills its cell (default contain). */
  fit?: Fit | null;
  /** Decode a JPEG drawn at half its size or less at 1/2, 1/4 or 1/8 of
   *  it (not with the nearest filter); see the header's Shrink on load. */
  shrinkOnLoad?: Flag | null;
  /** Leave out inputs that cannot be read or decoded (their cells stay empty). */
  skipUnreadable?: Flag | null;
}

export interface ResizeOptions extends CommonOptions {
  /** The box to fit in; 0 or absent: free. */
  width?: number | null;
  height?: number | null;
  /** Where a padded image sits (default centre). */
  anchor?: Anchor | null;
  /** Scale a smaller image up to fit as well. */
  enlarge?: Flag | null;
  /** How the image is sampled (default nearest). */
  filter?: Filter | null;
  /** Make the result exactly width x height, background around the image. */
  pad?: Flag | null;
  /** How the image fills the box (default contain); cover and fill need
   *  both sides and give exactly width x height. */
  fit?: Fit | null;
  /** Decode a JPEG drawn at half its size or less at 1/2, 1/4 or 1/8 of
   *  it (not with the nearest filter); see the header's Shrink on load. */
  shrinkOnLoad?: Flag | null;
  /** Pixels of background added above the result. */
  extendTop?: number | null;
  /** Pixels of background added right of the result. */
  extendRight?: number | null;
  /** Pixels of background added below the result. */
  extendBottom?: number | null;
  /** Pixels of background added left of the result. */
  extendLeft?: number | null;
}

export interface CompositeOptions extends CommonOptions {
  /** Keep the canvas at the base's size, cutting what sticks out. */
  clip?: Flag | null;
}

export interface CropOptions extends CommonOptions {
  /** Column of the rectangle's top-left pixel (after orient); default 0. */
  x?: number | null;
  /** Row likewise; default 0. */
  y?: number | null;
  /** Its width; 0 or absent: to the image's right edge. */
  width?: number | null;
  /** Its height; 0 or absent: to the image's bottom edge. */
  height?: number | null;
  /** Pixels of background added above the result. */
  extendTop?: number | null;
  /** Pixels of background added right of the result. */
  extendRight?: number | null;
  /** Pixels of background added below the result. */
  extendBottom?: number | null;
  /** Pixels of background added left of the result. */
  extendLeft?: number | null;
}

/** One layer of composite, drawn as overlay draws its top. */
export interface Layer {
  image: Input;
  /** Offsets inward from the anchored edge of the canvas; default 0. */
  x?: number | null;
  y?: number | null;
  /** The canvas's edge x and y count from, as the canvas stands before
   *  this layer (default top-left). */
  anchor?: Anchor | null;
  /** How the layer is composited (default over). */
  blendMode?: BlendMode | null;
  /** Alias of blendMode. */
  mode?: BlendMode | null;
  /** Scales the layer's alpha, 0..1; default 1. */
  opacity?: number | null;
  /** Repeat the layer across the canvas from where it lands. */
  tile?: boolean | null;
}

export interface TextOptions extends CommonOptions, TextStyle {
  /** Column of the text box's edge, from the anchored edge; default 0. */
  x?: number | null;
  /** Row likewise; default 0. */
  y?: number | null;
  /** Scales the text's alpha, 0..1; default 1. */
  opacity?: number | null;
  /** The base's edge x and y count from (default top-left). */
  anchor?: Anchor | null;
}

/** A rectangle of the canvas. */
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Where one input of concat or grid landed: the rectangle as drawn, or
 *  zeros and the error that reading it raised when skipUnreadable left it
 *  out; and its caption's box as placed and cut (zeros without one). */
export interface Placement extends Rect {
  error: QuiltraError | null;
  caption: Rect;
}

/** The formats probe names: every QUILTRA_FORMAT_* of the header. */
export type ProbeFormat = 'jpeg' | 'png' | 'bmp' | 'webp' | 'gif' | 'heic' | 'avif' | 'rgba';

/** What probe resolves with. */
export interface ProbeInfo {
  width: number;
  height: number;
  format: ProbeFormat;
  /** EXIF orientation 1..8; 1 when there is none. */
  orientation: number;
  /** The size as displayed: the sides swapped for orientations 5..8. */
  uprightWidth: number;
  uprightHeight: number;
}

export type ErrorCode =
  | 'E_ARGUMENT' | 'E_READ' | 'E_FORMAT' | 'E_DECODE' | 'E_MEMORY' | 'E_WRITE' | 'E_CANCELLED' | 'E_LIMIT';

/** Every rejection of the binding: an Error (a TypeError or RangeError for
 *  E_ARGUMENT, named AbortError for E_CANCELLED) with the library's
 *  message, its code and the system's errno behind a read or write (a
 *  positive value, as os.constants.errno; else 0). */
export interface QuiltraError extends Error {
  code: ErrorCode;
  errno: number;
}

/** The result of an operation for its options: undefined when it wrote a
 *  file, raw pixels for format 'rgba', else the encoded bytes (any of
 *  them when the output may or may not be given). */
export type Output<O> = O extends { output: string | URL } ? void
  : O extends { output: infer P } ? ([P] extends [undefined | null] ? InMemory<O> : Buffer | RawResult | void)
  : InMemory<O>;
/** The options as given, each key one the operation reads. */
type Only<O, T> = O & T & { [K in Exclude<keyof O, keyof T>]: never };
type InMemory<O> = O extends { format: 'rgba' } ? RawResult : Buffer;
/** With layout: true, the result and the placements. */
export type WithLayout<O> = O extends { layout: true } ? { result: Output<O>; placements: Placement[] } : Output<O>;

/** Composites top over base with top's top-left pixel at (x, y), its
 *  alpha scaled by opacity; the canvas grows right and down to hold top
 *  (unless clip). Output format fallback: for a file top's, then base's;
 *  for a Buffer base's, then top's. */
export function overlay<O extends OverlayOptions = {}>(base: Input, top: Input, options?: Only<O, OverlayOptions>): Promise<Output<O>>;
/** Cross-fades a and b, every channel: b * alpha + a * (1 - alpha).
 *  Fallback: b's format, then a's. */
export function blend<O extends BlendOptions = {}>(a: Input, b: Input, options?: Only<O, BlendOptions>): Promise<Output<O>>;
/** Joins images in order, side by side or stacked. Fallback: the last
 *  image's format. */
export function concat<O extends ConcatOptions = {}>(images: Iterable<Input>, options?: Only<O, ConcatOptions>): Promise<WithLayout<O>>;
/** A contact sheet: columns to a row, each image fitted to its cell.
 *  Fallback: the last image's format. */
export function grid<O extends GridOptions = {}>(images: Iterable<Input>, options?: Only<O, GridOptions>): Promise<WithLayout<O>>;
/** Fits one image inside width x height: a thumbnail. Fallback: its own format. */
export function resize<O extends ResizeOptions = {}>(src: Input, options?: Only<O, ResizeOptions>): Promise<Output<O>>;
/** Draws UTF-8 text over base (a watermark; '\n' starts a line), its box
 *  placed as overlay places its top; the canvas stays base's size.
 *  Fallback: base's format. */
export function text<O extends TextOptions = {}>(base: Input, words: string, options?: Only<O, TextOptions>): Promise<Output<O>>;
/** Draws the layers in order over base on one canvas (a layer given as
 *  an image alone lies at 0, 0, over, opacity 1): the bytes of the chain
 *  of overlays, the canvas growing right and down for each untiled layer
 *  (unless clip). Fallback: for a file the last layer's format, then
 *  base's; for a Buffer base's, then the last layer's. */
export function composite<O extends CompositeOptions = {}>(base: Input, layers: Iterable<Layer | Input>, options?: Only<O, CompositeOptions>): Promise<Output<O>>;
/** Cuts the width x height rectangle at x, y out of src (it must lie
 *  inside the image), then adds the extend borders. Fallback: src's format. */
export function crop<O extends CropOptions = {}>(src: Input, options?: Only<O, CropOptions>): Promise<Output<O>>;
/** Size, format and EXIF orientation from the header, without decoding. */
export function probe(src: Input): Promise<ProbeInfo>;

/** The loaded library's version text. */
export function libraryVersion(): string;
/** The binding's version. */
export const version: string;

export type Operation = 'overlay' | 'blend' | 'concat' | 'grid' | 'resize' | 'text' | 'composite' | 'crop';

/** One row of the library's option table. */
export interface OptionInfo {
  readonly key: string;
  readonly name: string;
  readonly aliases: readonly string[];
  readonly type: 'int' | 'flag' | 'choice' | 'colour' | 'pointer' | 'uint64' | 'text';
  readonly operations: readonly Operation[];
  readonly bits: number;
  readonly min: number;
  readonly max: number;
  readonly choices: readonly { readonly name: string; readonly value: number }[];
  readonly group: string;
  readonly summary: string;
}
/** The library's option table, in its check order. */
export const options: readonly OptionInfo[];
/** The keys each operation takes beside the table's options (output,
 *  format, signal, progress and its own arguments). */
export const ownKeys: { readonly [op in Operation]: readonly string[] };

export const THREADS_AUTO: -1;
export const ANCHOR_TOP_LEFT: number;
export const ANCHOR_TOP: number;
export const ANCHOR_TOP_RIGHT: number;
export const ANCHOR_LEFT: number;
export const ANCHOR_CENTRE: number;
export const ANCHOR_CENTER: number;
export const ANCHOR_RIGHT: number;
export const ANCHOR_BOTTOM_LEFT: number;
export const ANCHOR_BOTTOM: number;
export const ANCHOR_BOTTOM_RIGHT: number;
export const ALIGN_START: number;
export const ALIGN_CENTRE: number;
export const ALIGN_CENTER: number;
export const ALIGN_END: number;
export const FILTER_NEAREST: number;
export const FILTER_AREA: number;
export const FILTER_LANCZOS3: number;
export const BLEND_MODE_OVER: number;
export const BLEND_MODE_CLEAR: number;
export const BLEND_MODE_SOURCE: number;
export const BLEND_MODE_IN: number;
export const BLEND_MODE_OUT: number;
export const BLEND_MODE_ATOP: number;
export const BLEND_MODE_DEST: number;
export const BLEND_MODE_DEST_OVER: number;
export const BLEND_MODE_DEST_IN: number;
export const BLEND_MODE_DEST_OUT: number;
export const BLEND_MODE_DEST_ATOP: number;
export const BLEND_MODE_XOR: number;
export const BLEND_MODE_ADD: number;
export const BLEND_MODE_SATURATE: number;
export const BLEND_MODE_MULTIPLY: number;
export const BLEND_MODE_SCREEN: number;
export const BLEND_MODE_OVERLAY: number;
export const BLEND_MODE_DARKEN: number;
export const BLEND_MODE_LIGHTEN: number;
export const BLEND_MODE_COLOUR_DODGE: number;
export const BLEND_MODE_COLOR_DODGE: number;
export const BLEND_MODE_COLOUR_BURN: number;
export const BLEND_MODE_COLOR_BURN: number;
export const BLEND_MODE_HARD_LIGHT: number;
export const BLEND_MODE_SOFT_LIGHT: number;
export const BLEND_MODE_DIFFERENCE: number;
export const BLEND_MODE_EXCLUSION: number;
export const FIT_CONTAIN: number;
export const FIT_COVER: number;
export const FIT_FILL: number;
export const METADATA_DROP: number;
export const METADATA_KEEP: number;
export const COLOUR_IGNORE: number;
export const COLOUR_KEEP: number;
export const COLOUR_SRGB: number;
export const COLOUR_AUTO: number;
