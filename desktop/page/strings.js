// The page's fixed data: the built-in label sizes, the limits of the controls, the sample
// answers of preview mode and every text the page shows, in both languages. Nothing here
// depends on anything else, so node can read it as well as the page.

export const BUILT_IN_LABELS = [
  { value: "4x6", en: "4 × 6 in", zh: "4×6" },
  { value: "4x8", en: "4 × 8 in", zh: "4×8" },
  { value: "4x3", en: "4 × 3 in", zh: "4×3" },
  { value: "4x2", en: "4 × 2 in", zh: "4×2" },
  { value: "3x2", en: "3 × 2 in", zh: "3×2" },
  { value: "2.25x1.25", en: "2.25 × 1.25 in", zh: "2.25×1.25" },
  { value: "2x1", en: "2 × 1 in", zh: "2×1" },
];
export const COPY_LIMIT = 99;
export const ZOOM_MIN = 50;
export const ZOOM_MAX = 200;
export const ZOOM_STEP = 10;
// The backend opens the same address when it is asked without one.
export const HELP_URL = "https://sorvane.com/help";
export const SUPPORTED_LABEL_EXTENSIONS = ["pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"];
export const MOCK_SNAPSHOT = {
  helper: { ready: true, detail: "Preview mode", extensionCount: 2 },
  printers: [
    { name: "Zebra ZD421", device: "usb://zebra/ZD421", isZebraLike: true },
    { name: "TQ418_ZPL", device: "usb://zebra/TQ418", isZebraLike: true },
  ],
  printerStatus: { ready: true, selected: "Zebra ZD421", resolved: "Zebra ZD421", state: "connected", detail: "Preview mode" },
  settings: { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "Auto" },
  pdfBackend: "Preview",
  selectedPrinter: "Auto",
};

export const LOCALE_KEY = "sorvane-locale";
export const AUTO_PRINTER = "Auto";
export const NO_PRINTER = "__none__";
export const MANUAL_DEVICE = "__manual__";
export const DEFAULT_QUEUE = "Sorvane_TQ418";
export const DEFAULT_LABEL = "4x6";
export const TOAST_MS = 3800;
export const PREVIEW_UNAVAILABLE = "The desktop bridge is not available in preview mode.";
export const PREVIEW_DRIVER_ERROR = "System driver install requires the packaged Mac app.";
export const PREVIEW_NO_DOCUMENT = "No label file is loaded.";
export const ADVANCED_LIMITS = {
  threshold: { min: 0, max: 255, fallback: 130 },
  darkness: { min: 0, max: 30, fallback: 15 },
  speed: { min: 1, max: 14, fallback: 4 },
};

export const STRINGS = {
  zh: {
    navPrint: "打印",
    navSettings: "设置",
    navHelp: "帮助",
    serviceTitle: "Helper 状态",
    settingsTitle: "打印设置",
    printerLabel: "打印机",
    labelLabel: "标签尺寸",
    qualityLabel: "打印质量",
    copiesLabel: "份数",
    printAction: "开始打印",
    printingAction: "打印中...",
    printNoteIdle: "打开标签文件后选择打印机和标签尺寸，然后开始打印。",
    printNoteReady: "标签文件已载入，可以直接打印。",
    printerBadgeReady: "打印机：已连接",
    printerBadgeSelect: "打印机：请选择",
    printerBadgeMissing: "打印机：未连接",
    printerBadgeIssue: "打印机：需要检查",
    printerBadgeReport: "打印机：{text}",
    webProcessCrashed: "页面意外停止，已重新加载。",
    webProcessMemory: "页面内存不足，已重新加载。",
    webProcessEnded: "页面已停止，已重新加载。",
    printerNeedsSelection: "请选择打印机",
    emptyTitle: "未加载标签",
    emptyBody: "拖入 PDF、图片或 data:image 文本，或从磁盘打开文件。",
    openPdf: "打开标签文件",
    closeDrawer: "关闭设置面板",
    advancedTitle: "高级设置",
    customSizeLabel: "自定义尺寸",
    saveSize: "保存尺寸",
    thresholdLabel: "阈值",
    darknessLabel: "黑度",
    speedLabel: "速度",
    driverTitle: "系统驱动",
    driverQueueLabel: "队列名称",
    driverDeviceLabel: "设备 URI",
    driverDevicePlaceholder: "usb://Zebra... 或 socket://192.168.1.10:9100",
    driverMakeDefault: "设为默认打印机",
    driverInstall: "一键安装系统驱动",
    driverInstalling: "正在安装（需管理员密码）...",
    driverUninstall: "卸载驱动",
    driverUninstalling: "正在卸载...",
    driverHint: "安装后可在任意 App 的系统打印对话框中选择此队列。需要管理员密码。",
    driverStatusUnknown: "正在检查驱动状态…",
    driverStatusReady: "已安装：{queue} · {device}",
    driverStatusMissing: "未安装系统驱动。选择打印机设备后点击安装。",
    driverStatusPartial: "驱动文件不完整，请重新安装。",
    driverStatusNoBundle: "未找到内嵌 filter，请用 build_mac_app.sh 重新打包。",
    driverInstalled: "系统驱动已安装：{queue}",
    driverUninstalled: "已卸载系统驱动：{queue}",
    driverInstallError: "安装系统驱动失败。",
    driverUninstallError: "卸载系统驱动失败。",
    driverNeedDevice: "请先选择或填写设备 URI。",
    latestPreviewMeta: "第 {current} / {pages} 页 · {backend}",
    helperSummary: "本地 Helper 已就绪。",
    helperSummaryIssue: "本地 Helper 需要处理。",
    serviceSecondary: "扩展 ID：{count}",
    serviceSecondaryIssue: "请检查本地桥接注册状态",
    autoPrinter: "自动",
    noPrinters: "未检测到打印机",
    customSaved: "已保存尺寸 {label}。",
    pdfLoaded: "已载入 {name}。",
    printSuccess: "已发送 {pages} 页到打印机。",
    printError: "打印失败。",
    helperOpened: "已打开帮助页面。",
    settingsHint: "窄窗下可从这里打开打印设置。",
    dropHint: "释放鼠标即可载入这个标签文件。",
    unsupportedFile: "请使用 PDF、GIF、PNG、JPG、TIFF，或包含 data:image 的 TXT 文件。",
    prevPage: "上一页",
    nextPage: "下一页",
    pageChanged: "已切换到第 {page} 页。",
  },
  en: {
    navPrint: "Print",
    navSettings: "Settings",
    navHelp: "Help",
    serviceTitle: "Helper Status",
    settingsTitle: "Print Settings",
    printerLabel: "Printer",
    labelLabel: "Label Size",
    qualityLabel: "Print Quality",
    copiesLabel: "Copies",
    printAction: "Print Label",
    printingAction: "Printing...",
    printNoteIdle: "Open a label file, choose a printer and label size, then print.",
    printNoteReady: "Label file loaded. Ready to print.",
    printerBadgeReady: "Printer: Ready",
    printerBadgeSelect: "Printer: Select printer",
    printerBadgeMissing: "Printer: Not connected",
    printerBadgeIssue: "Printer: Check status",
    printerBadgeReport: "Printer: {text}",
    webProcessCrashed: "The page stopped unexpectedly and was reloaded.",
    webProcessMemory: "The page ran out of memory and was reloaded.",
    webProcessEnded: "The page was stopped and has been reloaded.",
    printerNeedsSelection: "Select a printer",
    emptyTitle: "No label loaded",
    emptyBody: "Drag a PDF, image, or data:image text file here, or open one from disk.",
    openPdf: "Open Label File",
    closeDrawer: "Close settings panel",
    advancedTitle: "Advanced",
    customSizeLabel: "Custom Size",
    saveSize: "Save Size",
    thresholdLabel: "Threshold",
    darknessLabel: "Darkness",
    speedLabel: "Speed",
    driverTitle: "System Driver",
    driverQueueLabel: "Queue Name",
    driverDeviceLabel: "Device URI",
    driverDevicePlaceholder: "usb://Zebra... or socket://192.168.1.10:9100",
    driverMakeDefault: "Make default printer",
    driverInstall: "Install System Driver",
    driverInstalling: "Installing (admin password required)...",
    driverUninstall: "Uninstall Driver",
    driverUninstalling: "Uninstalling...",
    driverHint: "After install, any macOS app can print via the system Print dialog. Admin password required.",
    driverStatusUnknown: "Checking driver status…",
    driverStatusReady: "Installed: {queue} · {device}",
    driverStatusMissing: "System driver not installed. Pick a device URI, then install.",
    driverStatusPartial: "Driver files are incomplete. Reinstall the driver.",
    driverStatusNoBundle: "Bundled filter missing. Rebuild with build_mac_app.sh.",
    driverInstalled: "System driver installed: {queue}",
    driverUninstalled: "System driver removed: {queue}",
    driverInstallError: "Could not install the system driver.",
    driverUninstallError: "Could not uninstall the system driver.",
    driverNeedDevice: "Choose or enter a device URI first.",
    latestPreviewMeta: "Page {current} of {pages} · {backend}",
    helperSummary: "Local helper is ready.",
    helperSummaryIssue: "Local helper needs attention.",
    serviceSecondary: "Extension IDs: {count}",
    serviceSecondaryIssue: "Check native bridge registration",
    autoPrinter: "Auto",
    noPrinters: "No printers found",
    customSaved: "Saved size {label}.",
    pdfLoaded: "Loaded {name}.",
    printSuccess: "Sent {pages} page(s) to the printer.",
    printError: "Printing failed.",
    helperOpened: "Opened the help page.",
    settingsHint: "Use this to open print settings in the compact layout.",
    dropHint: "Drop to load this label file.",
    unsupportedFile: "Use PDF, GIF, PNG, JPG, TIFF, or TXT data:image files.",
    prevPage: "Previous page",
    nextPage: "Next page",
    pageChanged: "Switched to page {page}.",
  },
};

// Texts that are not in the string table.
export const MANUAL_DEVICE_TEXT = { zh: "手动输入 URI", en: "Manual URI" };
export const LANGUAGE_BUTTON_TEXT = { zh: "EN/中文", en: "中文/EN" };
export const PAGE_TITLE = "Sorvane for Zebra";
