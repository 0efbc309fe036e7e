// The editor page: the home page (templates, open a file, tune) and the
// editor (menu, per-method parameters, scan timeline, full-scan and SIM
// grids). The grids and the timeline hold the method; after every change
// the whole method document is rebuilt from them and handed to the
// scripting control (Corekit.SetMethodAsXML).
'use strict';

// ------------------------------------------------------------ constants
var CellTypeNone = 0, CellTypeText = 1, CellTypeInt = 2, CellTypeIntRange = 3, CellTypeIntSlider = 4,
    CellTypeReal = 5, CellTypeRealRange = 6, CellTypeMultiChoice = 7, CellTypeBool = 8,
    CellTypeBoolWithText = 9, CellTypeRealRange2 = 10, CellTypeExtra = 11;
var FULL_SCAN_TYPE = 0, SIM_SCAN_TYPE = 1;
var IDH_WELCOME = 101, IDH_TEMPLATE_BOX = 101, IDH_FILE_BOX = 101, IDH_TUNE_BOX = 101, IDH_METHOD_EDITOR = 102,
    IDH_MENU_HELP_FRAME = 104, IDH_METHOD_OPTIONS = 105, IDH_AXIS_CTRL = 106, IDH_SYSTEM_NAVBAR_CTRL = 107,
    IDH_SYSTEM_SETTINGS_CTRL = 107, IDH_FULL_SCAN_EVENT_CTRL = 108, IDH_SIM_SCAN_EVENT_CTRL = 109;
var ENABLED = 51, DISABLED = 52;

// ------------------------------------------------------------ page state
var g_xmldoc = null;
var g_nInstrumentId = -1;
var g_nPage = 1;
var bPage2Initialised = false;
var g_ContextHelp = false;
var g_bSystemConfigured = false, g_bAxisConfigured = false, g_nScanEventsConfigured = false;
var g_nCurScanRow = -1, g_nCurScanCol = -1;
var g_nRowsHighlighted_Full = 0, g_nRowsHighlighted_Sim = 0;
var g_ScansLoading = false;
var g_strCurMethod = '';
var g_strFullScanTemplatePathName = '', g_strSimTemplatePathName = '';
var g_xmlProbeRampXML = '';
var g_strScanType = 'Full Scan Events';
var g_FS_TimeRangeCol = -1, g_SS_TimeRangeCol = -1;
var g_DecimalPlaces = 2;
var g_EditCellStyle = 8;
var g_cMaxScans = 511;

// ------------------------------------------------------------ XML helpers
function parseXml(text) {
  var doc = new DOMParser().parseFromString(text || '', 'application/xml');
  var err = doc.getElementsByTagName('parsererror');
  return { doc: doc, error: err.length ? err[0].textContent : '' };
}
function selectNodes(ctx, path) {
  var doc = ctx.ownerDocument || ctx;
  var r = doc.evaluate(path, ctx, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  var out = [];
  for (var i = 0; i < r.snapshotLength; ++i) out.push(r.snapshotItem(i));
  return out;
}
function selectSingleNode(ctx, path) {
  var doc = ctx.ownerDocument || ctx;
  return doc.evaluate(path, ctx, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
}
function xmlOf(node) { return node ? new XMLSerializer().serializeToString(node) : ''; }
function childElements(node) {
  var out = [];
  for (var c = node ? node.firstElementChild : null; c; c = c.nextElementSibling) out.push(c);
  return out;
}
function innerXml(node) { return childElements(node).map(xmlOf).join(''); }
function firstText(name) {
  if (!g_xmldoc) return '';
  var n = selectSingleNode(g_xmldoc, '//' + name);
  return n ? n.textContent : '';
}

// ------------------------------------------------------------ hosted controls
// The controls are native windows that the host places over their
// placeholder elements; members are called by name through the host, and
// the events come back by number, named here as the control classes name
// them. A control that cannot be created leaves its part of the method as
// it was loaded.
var CONTROL_CLASSES = {
  axis: { clsid: '{8325B1BA-C2B9-485A-AD30-9CF9C5FE2B3D}', events: '{8723384D-F4C9-41DB-AE37-C35E57154B2F}',
          names: { 1: 'ScanEventChanged', 2: 'ScanSelected', 3: 'GainFocus', 4: 'GetContextHelp', 5: 'ConfigChanged',
                   6: 'ContactErased' } },
  list: { clsid: '{2C7AA81F-EE0D-40C1-980C-0E716C7684D8}', events: '{BF5C4539-34F8-43EA-A045-E87604CBE70A}',
          names: { 1: 'FinishedInitialising', 2: 'RowChanged', 3: 'RequestNewRow', 4: 'ColChanged', 5: 'OnDrop',
                   6: 'KillFocus', 7: 'CellChanged', 8: 'GetContextHelp', 9: 'EnableCreateGroup', 10: 'FilterTIC' } },
  navbar: { clsid: '{C004AAA0-3824-49CE-9A40-871B4511BC96}', events: '{C2077396-87C7-4A72-9341-D160C323A5A4}',
            names: { 1: 'ChangedState', 2: 'GetContextHelp' } }
};

function HostedControl(id, kind, params) {
  this.id = id;
  this.kind = kind;
  this.params = params || {};
  this.present = false;
}
// The parameters go with the creation, as an object element's params do:
// some (a grid's column count) are taken only then, not as property writes.
HostedControl.prototype.create = async function () {
  var cls = CONTROL_CLASSES[this.kind];
  this.present = !!(Host && await Host.createControl(this.id, cls.clsid, cls.events, this.params));
  return this.present;
};
HostedControl.prototype.call = function (member) {
  if (!this.present) return Promise.resolve(undefined);
  return Host.invoke(this.id, member, 1, Array.prototype.slice.call(arguments, 1));
};
HostedControl.prototype.get = function (member) {
  if (!this.present) return Promise.resolve(undefined);
  return Host.invoke(this.id, member, 2, Array.prototype.slice.call(arguments, 1));
};
HostedControl.prototype.put = function (member, value) {
  if (!this.present) return Promise.resolve(undefined);
  return Host.invoke(this.id, member, 4, [value]);
};

var SystemNavBarCtrl = new HostedControl('SystemNavBarCtrl', 'navbar', { BackColor: 13606999 });
var ScanNavBarCtrl = new HostedControl('ScanNavBarCtrl', 'navbar', { BackColor: 13606999 });
var AxisCtrl = new HostedControl('AxisCtrl', 'axis');
var SystemSettingsCtrl = new HostedControl('SystemSettingsCtrl', 'list', { Cols: 2, EnableAsDropZone: false });
var SimScanEventCtrl = new HostedControl('SimScanEventCtrl', 'list',
    { Cols: 8, BestFitActiveCol: true, HaveAsteriskRow: false, GroupingEnabled: true, ColBased: true });
var FullScanEventCtrl = new HostedControl('FullScanEventCtrl', 'list',
    { Cols: 7, BestFitActiveCol: true, HaveAsteriskRow: false, GroupingEnabled: false, ColBased: true });
var g_controls = [SystemNavBarCtrl, ScanNavBarCtrl, AxisCtrl, SystemSettingsCtrl, SimScanEventCtrl, FullScanEventCtrl];

function isShown(el) {
  for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
    var cs = getComputedStyle(e);
    if (cs.display === 'none' || cs.visibility === 'hidden') return false;
  }
  return true;
}
// Tells the host where each control's placeholder is now.
function PlaceControls() {
  if (!Host) return;
  g_controls.forEach(function (c) {
    if (!c.present) return;
    var el = document.getElementById(c.id);
    var r = el.getBoundingClientRect();
    var visible = isShown(el) && r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0;
    Host.place(c.id, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), visible);
  });
}
window.addEventListener('scroll', PlaceControls);
window.addEventListener('resize', function () { serial(OnResize); });

function dispatchControlEvent(id, dispid, args) {
  var ctl = null;
  g_controls.forEach(function (c) { if (c.id === id) ctl = c; });
  if (!ctl) return;
  var name = CONTROL_CLASSES[ctl.kind].names[dispid];
  var handler = name && window[id + '_' + name];
  if (typeof handler === 'function') serial(function () { return handler.apply(null, args); });
}

// ------------------------------------------------------------ menus
function MenuItem(id, enable) {
  var el = document.getElementById(id);
  if (enable) {
    el.style.color = '#000000';
    el.style.zIndex = ENABLED;
  } else {
    el.style.color = '#9C9C9C';
    el.style.zIndex = DISABLED;
    el.style.textDecoration = 'none';
  }
}
function IsEnabled(id) { return Number(document.getElementById(id).style.zIndex || ENABLED) === ENABLED; }
function MenuClick(el, fn, blockedInHelp) {
  if (!IsEnabled(el.id)) return;
  if (g_ContextHelp && blockedInHelp) return;
  serial(fn);
}
function MenuFrameClick() {
  if (g_ContextHelp) serial(function () { return ShowHelp(true, IDH_MENU_HELP_FRAME); });
}
function show(id, on) { document.getElementById(id).style.display = on ? 'block' : 'none'; }
function setLeft(id, x) { document.getElementById(id).style.left = x + 'px'; }

// ------------------------------------------------------------ page one
async function OnLoad() {
  g_nInstrumentId = await Corekit.GetInstrumentId();
  if (g_nInstrumentId === 1) document.getElementById('IntrumentLogo').src = 'ondrelion.svg';
  else if (g_nInstrumentId === 0) document.getElementById('IntrumentLogo').src = 'methodeditor.svg';
  if (g_nInstrumentId === 0 || g_nInstrumentId === 1) {
    g_FS_TimeRangeCol = 2;
    g_SS_TimeRangeCol = 3;
  } else {
    alert('The instrument type detected in not recognised');
    await OnResize();
    return;
  }
  var count = await Corekit.GetTemplateCount();
  var dir = await Corekit.GetTemplateDir();
  var holder = document.getElementById('idTemplates');
  for (var i = 0; i < count; ++i) {
    var name = await Corekit.GetTemplateName(i);
    var path = dir + '\\' + name + '.xml';
    if (!g_strFullScanTemplatePathName && name.indexOf('Full Scan') >= 0) g_strFullScanTemplatePathName = path;
    if (!g_strSimTemplatePathName && name.indexOf('SIM') >= 0) g_strSimTemplatePathName = path;
    var link = document.createElement('span');
    link.className = 'welcomeLink';
    link.style.left = '20px';
    link.style.top = (53 + 20 * i) + 'px';
    link.id = 'idTemplate' + i;
    link.setAttribute('name', path);
    link.textContent = name;
    link.onclick = function (e) {
      var p = e.currentTarget.getAttribute('name');
      if (!g_ContextHelp) serial(function () { return UseTemplate(p); });
    };
    holder.appendChild(link);
  }
  if (!g_strSimTemplatePathName) alert('Warning: SIM template not found.  Deletion of all SIMs may not be undoable.');
  if (!g_strFullScanTemplatePathName)
    alert('Warning: Full Scan template not found.  Deletion of all Full Scans may not be undoable.');
  if (await Corekit.UsingGraphion()) show('fileBox', false);
  for (var k = 0; k < g_controls.length; ++k) await g_controls[k].create();
  await OnResize();
}

async function UseTemplate(path) {
  await ShowPageTwo();
  g_strCurMethod = path;
  document.getElementById('menuProbeRamp').style.visibility =
      (path.indexOf('DIP') >= 0 || path.indexOf('DCI') >= 0) ? 'visible' : 'hidden';
  await InitPage(1, path, 0);
}

// Run by the editor window once the host has opened a method.
async function OpenMethod() {
  await ShowPageTwo();
  await InitPage(2, '', 0);
}

function FileClick() { if (!g_ContextHelp) Corekit.FileOpen(); }
function ShowAutoTune() { if (!g_ContextHelp) Corekit.ShowAutoTune(); }

async function ShowPageTwo() {
  document.getElementById('tagFileTitle').innerHTML = '-&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Method Editor';
  ['templateBox', 'fileBox', 'tuneBox', 'watermark'].forEach(function (id) { show(id, false); });
  Array.prototype.forEach.call(document.querySelectorAll('.page2'), function (e) { e.style.display = 'block'; });
  g_nPage = 2;
  Corekit.PageTwoVisible();
  await OnResize();
}

// ------------------------------------------------------------ loading
async function InitPage(nType, methodXMLFile, insertScanType) {
  if (nType > 1) await Corekit.OnOpenFile(true);
  try {
    await AxisCtrl.put('FileLoaded', false);
    await OnResize();
    var text = nType === 0 ? await Corekit.GetDefaultMethod()
             : nType === 1 ? await Corekit.OpenXMLFile(methodXMLFile) : await Corekit.MethodAsXML();
    var parsed = parseXml(text);
    g_xmldoc = parsed.doc;
    if (parsed.error) {
      alert((nType === 0 ? 'Error loading IDR_DEFAULT_XML: ' : nType === 1 ? 'Error loading XML template file : '
                                                                            : 'Error loading .METH file : ') + parsed.error);
    }
    await Corekit.InitialiseDefaultList();
    await SystemNavBarCtrl.call('CreateNavBar', 'Show Per Method Parameters     ', true, 'Hide Per Method Parameters  ', false, true);
    await ScanNavBarCtrl.call('CreateNavBar', 'Show SIM Scans', true, 'Show Full Scans', false, true);
    ConfigProbeRampXML();
    await ConfigAxis();
    await NewConfigScanLists();
    MenuItem('menuDelete', true);
    await OnResize();
    await StoreMethod();
    if (insertScanType === 1) await AddSimScan();
    else if (insertScanType === 2) await AddFullScan();
    if (nType === 0 || nType === 1) await Corekit.OnCreateNewFile(methodXMLFile, await GetMethodAsXML());
    await AxisCtrl.put('AllowRedraw', false);
    await AxisCtrl.call('DisplayRawFile', await AxisCtrl.get('DisplayFile'), '');
    await AxisCtrl.put('AllowRedraw', true);
    await AxisCtrl.put('FileLoaded', true);
    await SystemNavBarCtrl.call('ToggleState');
    if (!SystemNavBarCtrl.present) await SystemNavBarCtrl_ChangedState(1);
  } finally {
    if (nType > 1) await Corekit.OnOpenFile(false);
  }
}

function ConfigProbeRampXML() {
  var ramp = g_xmldoc && selectSingleNode(g_xmldoc, '//GC_PROBE_RAMP');
  if (ramp) {
    g_xmlProbeRampXML = xmlOf(ramp);
    document.getElementById('menuProbeRamp').style.visibility = 'visible';
  }
}

async function ConfigAxis() {
  if (g_bAxisConfigured) return;
  g_bAxisConfigured = true;
  await AxisCtrl.put('BackColor', 0x00FFFFFF);
  await AxisCtrl.call('PositionPreviewToolTip', 250, 410);
  await AxisCtrl.put('PreviewBarHeight', 10);
  await AxisCtrl.put('AllowRedraw', true);
  await AxisCtrl.put('XLabel', 'Time (minutes)');
  await AxisCtrl.put('YLabel', 'Intensity ');
  var v;
  if ((v = firstText('RAW_DISPLAY_FILE'))) await AxisCtrl.put('DisplayFile', v);
  if ((v = firstText('TUNE_FILE'))) await AxisCtrl.put('TuneFile', v);
  if ((v = firstText('SELECTED_TUNE_FILE'))) await AxisCtrl.put('SelectedTuneFile', v);
  if ((v = firstText('ANALYSIS_TIME'))) await AxisCtrl.call('XExtents', 0, Number(v), 2, 0);
  if ((v = firstText('STOP_AFTER_INSTR'))) await AxisCtrl.put('StopAfterInstr', v);
  if ((v = firstText('GCINLETCONFIG'))) await Corekit.SetGCInletConfig(v);
  var lists = [['DATA/SOLVENT_DELAYS', 0], ['DATA/CONTACT_1S', 1], ['DATA/CONTACT_2S', 2]];
  for (var l = 0; l < lists.length; ++l) {
    var list = selectSingleNode(g_xmldoc, '//' + lists[l][0]);
    var items = childElements(list);
    for (var i = 0; i < items.length; ++i) {
      var s = Number(textOf(items[i], 'START_TIME')), e = Number(textOf(items[i], 'END_TIME'));
      if (lists[l][1] === 0) await AxisCtrl.call('AddSolventDelay', s, e);
      else await AxisCtrl.call('AddContact', lists[l][1], s, e);
    }
  }
}
function textOf(node, name) {
  var n = selectSingleNode(node, name);
  return n ? n.textContent : '';
}

// ------------------------------------------------------------ per-method parameters
async function ConfigSystemSettings() {
  if (g_bSystemConfigured || !g_xmldoc) return;
  g_bSystemConfigured = true;
  if (!SystemSettingsCtrl.present) return;
  await SystemSettingsCtrl.put('EnableDrag', false);
  await SystemSettingsCtrl.put('EnableColDrag', false);
  await SystemSettingsCtrl.call('ColHeaderText', 0, 130, 0, true, 'Description');
  await SystemSettingsCtrl.call('ColHeaderText', 1, 60, 0, true, 'Setpoint');
  await InitialList(SystemSettingsCtrl, selectNodes(g_xmldoc, '/*/SETTINGS/SYSTEM_SETTINGS/SYSTEM_SETTING'));
  // Each value goes to the row of its own element, whatever order the
  // document lists them in.
  var values = selectSingleNode(g_xmldoc, '//DATA/SYSTEM_VALUES');
  var rows = await SystemSettingsCtrl.get('NumRows');
  for (var row = 1; row < rows; ++row) {
    var id = await SystemSettingsCtrl.call('GetRowID', row);
    var element = elementOfTemplate(await Corekit.GetXMLTemplate(String(id)));
    var node = values && element ? selectSingleNode(values, element) : null;
    if (node) await SetCellValue(SystemSettingsCtrl, node.textContent, await Corekit.GetTypeFromID(id), id, row, 1);
  }
}
function elementOfTemplate(t) {
  var m = /^<([A-Za-z_][\w.-]*)>/.exec(t || '');
  return m ? m[1] : '';
}

async function InitialList(grid, elements) {
  for (var k = 0; k < elements.length; ++k) {
    var first = elements[k].firstElementChild;
    var id = Number(first ? first.textContent : NaN);
    var row = k + 1;
    await grid.call('AddRow', false, false);
    await grid.call('MakeTextCell', await Corekit.GetNameFromID(id), 0, row, 0);
    var kind = await Corekit.GetTypeFromID(id), st = g_EditCellStyle;
    var imin = await Corekit.GetIntMinFromID(id), imax = await Corekit.GetIntMaxFromID(id);
    var rmin = await Corekit.GetRealMinFromID(id), rmax = await Corekit.GetRealMaxFromID(id);
    switch (kind) {
    case CellTypeText: await grid.call('MakeTextCell', '', st, row, 1); break;
    case CellTypeInt: await grid.call('MakeIntCell', imin, st, imin, imax, row, 1); break;
    case CellTypeIntRange: await grid.call('MakeIntRangeCell', imin, imax, st, imin, imax, row, 1); break;
    case CellTypeIntSlider: await grid.call('MakeIntSliderCell', imin, st, imin, imax, row, 1); break;
    case CellTypeReal: await grid.call('MakeRealCell', rmin, st, rmin, rmax, 2, row, 1); break;
    case CellTypeRealRange: await grid.call('MakeRealRangeCell', rmin, rmax, st, rmin, rmax, 2, row, 1); break;
    case CellTypeMultiChoice:
      await grid.call('MakeMultiChoiceCell', '', await Corekit.GetMultiChoiceFromID(id), st, row, 1); break;
    case CellTypeBool: await grid.call('MakeBoolCell', true, st, row, 1); break;
    case CellTypeBoolWithText:
      await grid.call('MakeBoolTextCell', await Corekit.GetOnStateTextFromID(id), await Corekit.GetOffStateTextFromID(id),
                      true, true, st, row, 1); break;
    case CellTypeRealRange2:
      var rmin2 = await Corekit.GetRealMin2FromID(id), rmax2 = await Corekit.GetRealMax2FromID(id);
      await grid.call('MakeRealRangeCell2', rmin, rmax, rmin2, rmax2, st, rmin, rmax, rmin2, rmax2, 2, 2, row, 1); break;
    default: break;
    }
    await grid.call('SetRowID', id, row);
  }
}

// "min-max" and, for kind 10, "min-max,min2-max2".
function parseRange(text) {
  var parts = String(text).split(',');
  return parts.map(function (p) {
    var dash = p.indexOf('-', 1);
    return dash < 0 ? [p.trim(), ''] : [p.substring(0, dash).trim(), p.substring(dash + 1).trim()];
  });
}
async function SetCellValue(grid, text, kind, id, row, col) {
  var r;
  switch (kind) {
  case CellTypeBool:
  case CellTypeBoolWithText: await grid.call('SetCellBool', await Corekit.GetStateFromLabel(id, text), row, col); break;
  case CellTypeInt: await grid.call('SetCellInt', Number(text), row, col); break;
  case CellTypeIntSlider: await grid.call('SetCellIntSlider', Number(text), row, col); break;
  case CellTypeReal: await grid.call('SetCellReal', Number(text), row, col); break;
  case CellTypeIntRange:
    r = parseRange(text)[0];
    await grid.call('SetCellIntRange', Number(r[0]), Number(r[1]), row, col); break;
  case CellTypeRealRange:
    r = parseRange(text)[0];
    await grid.call('SetCellRealRange', Number(r[0]), Number(r[1]), row, col); break;
  case CellTypeRealRange2:
    r = parseRange(text);
    await grid.call('SetCellRealRange2', Number(r[0][0]), Number(r[0][1]), Number((r[1] || [])[0]),
                    Number((r[1] || [])[1]), row, col); break;
  default: await grid.call('SetCellText', text, row, col); break;
  }
}

async function SystemNavBarCtrl_ChangedState(id) {
  if (id === 1) {
    await ActiveScanOff();
    MenuItem('menuDelete', false);
    g_nCurScanRow = -1;
    document.getElementById('tagSettingsTitle').textContent = 'Per Method Parameters';
    show('tagSystemSettings', true);
    await ConfigSystemSettings();
  } else {
    document.getElementById('tagSettingsTitle').textContent = '';
    show('tagSystemSettings', false);
  }
  await OnResize();
}

// ------------------------------------------------------------ layout
async function OnResize() {
  var W = document.body.clientWidth, H = window.innerHeight;
  var print = Corekit ? await Corekit.IsInPrintMode() : false;
  if (print || W < 600 || H < 750) {
    W = Math.max(W, 600);
    H = Math.max(H, 750);
  }
  setLeft('fileBox', W - 305);
  setLeft('tuneBox', W - 305);
  document.getElementById('tuneBox').style.top = (Corekit && await Corekit.UsingGraphion() ? 35 : 120) + 'px';
  document.getElementById('tagMiddleBarLine').style.width = (W - 10) + 'px';
  setLeft('watermark', W - 305 - 478);
  if (W - 305 - 10 > 0) document.getElementById('templateBox').style.width = (W - 305 - 10) + 'px';
  if (g_nPage === 2) {
    document.getElementById('ScanNavBarCtrl').style.height = (H - 358) + 'px';
    await ScanNavBarCtrl.call('Refresh');
    var open = SystemNavBarCtrl.present ? (await SystemNavBarCtrl.get('BarState')) === 1
                                        : document.getElementById('tagSystemSettings').style.display !== 'none';
    if (!open) {
      setLeft('tagSystemNavBar', W - 25);
      setLeft('tagSystemSettings', -3000);
      setLeft('tagSettingsTitle', -3000);
      document.getElementById('AxisCtrl').style.width = (W - 130) + 'px';
    } else {
      setLeft('tagSystemNavBar', W - 285);
      setLeft('tagSystemSettings', W - 260);
      setLeft('tagSettingsTitle', W - 285);
      document.getElementById('AxisCtrl').style.width = (W - 390) + 'px';
    }
    setLeft('tagScanNavBar', (await ScanBarState()) === 0 ? W - 25 : 5);
    document.getElementById('AxisCtrl').style.height = '235px';
    ['SimScanEventCtrl', 'FullScanEventCtrl'].forEach(function (id) {
      document.getElementById(id).style.height = (H - 358) + 'px';
      document.getElementById(id).style.width = (W - 35) + 'px';
    });
  }
  PlaceControls();
}
async function ScanBarState() {
  if (ScanNavBarCtrl.present) return await ScanNavBarCtrl.get('BarState');
  return document.getElementById('tagSimScanEditor').style.left === '30px' ? 1 : 0;
}

// ------------------------------------------------------------ context help
async function ShowHelp(flag, id, ev) {
  if (!flag && ev) ev.stopPropagation();
  document.body.style.cursor = flag ? 'default' : 'help';
  if (g_ContextHelp) await Corekit.ContextHelp(id);
  g_ContextHelp = !flag;
  if (g_nPage === 2 && bPage2Initialised) {
    for (var i = 0; i < g_controls.length; ++i) await g_controls[i].put('GetContextHelp', g_ContextHelp);
  }
  if (g_nPage === 2) bPage2Initialised = true;
}
function BoxHelp(ev, id) {
  if (!g_ContextHelp) return;
  ev.stopPropagation();
  serial(function () { return ShowHelp(true, id); });
}
function BodyClick() {
  if (g_ContextHelp) serial(function () { return ShowHelp(true, g_nPage === 2 ? IDH_METHOD_EDITOR : IDH_WELCOME); });
}
async function AxisCtrl_GetContextHelp() {
  await ShowHelp(true, (await AxisCtrl.get('DisplayMode')) === 0 ? IDH_METHOD_OPTIONS : IDH_AXIS_CTRL);
}
function SystemNavBarCtrl_GetContextHelp() { return ShowHelp(true, IDH_SYSTEM_NAVBAR_CTRL); }
async function ScanNavBarCtrl_GetContextHelp() {
  await ShowHelp(true, (await ScanBarState()) === 0 ? IDH_FULL_SCAN_EVENT_CTRL : IDH_SIM_SCAN_EVENT_CTRL);
}
function FullScanEventCtrl_GetContextHelp() { return ShowHelp(true, IDH_FULL_SCAN_EVENT_CTRL); }
function SimScanEventCtrl_GetContextHelp() { return ShowHelp(true, IDH_SIM_SCAN_EVENT_CTRL); }
function SystemSettingsCtrl_GetContextHelp() { return ShowHelp(true, IDH_SYSTEM_SETTINGS_CTRL); }

// ------------------------------------------------------------ probe ramp, preview
async function ShowProbeRamp() {
  MenuItem('menuProbeRamp', false);
  var inlet = g_xmldoc && selectSingleNode(g_xmldoc, '//GCINLETCONFIG');
  if (inlet) await Corekit.SetProbeType(inlet.textContent === 'DIP' ? 1 : 0);
  await Corekit.SetProbeRampXML(g_xmlProbeRampXML);
  await Corekit.ShowProbeRampDlg();
}
async function Corekit_Close(modified) {
  if (modified) {
    g_xmlProbeRampXML = await Corekit.ProbeRampXML();
    await StoreMethod();
  }
  MenuItem('menuProbeRamp', true);
}

async function ShowPrintPreview() {
  await StoreMethod();
  document.title = 'print';
}

// ------------------------------------------------------------ the method document
// Rebuilds the document from the controls and hands it to the module.
async function StoreMethod() {
  await Corekit.SetMethodAsXML(await GetMethodAsXML());
}

// Run by the editor window before saving and before the audit requests.
// Only a method the page has open is handed over: on the home page there
// is none, and an empty rebuilt document must not replace the host's.
async function ForceXMLUpdate() {
  if (g_nPage !== 2 || !g_xmldoc) return;
  await StoreMethod();
}

// Two decimals, fixed point, whatever the locale.
function minutes(t) { return Number(t).toFixed(2); }

// The loaded document's own part, for a control that could not be created.
function loadedPart(path) { return g_xmldoc ? innerXml(selectSingleNode(g_xmldoc, path)) : ''; }

async function GetMethodAsXML() {
  await ConfigSystemSettings();
  var settings = '', values = '';
  if (SystemSettingsCtrl.present) {
    var rows = await SystemSettingsCtrl.get('NumRows');
    var ids = '';
    for (var r = 0; r < rows; ++r) {
      var id = await SystemSettingsCtrl.call('GetRowID', r);
      ids += id + ',';
      if (r >= 1) settings += '<SYSTEM_SETTING><ROW_ID>' + id + '</ROW_ID></SYSTEM_SETTING>';
    }
    values = await SystemSettingsCtrl.call('GetXML', 1, '<SYSTEM_VALUES>', await Corekit.GetXMLTemplate(ids), '</SYSTEM_VALUES>');
  } else {
    settings = loadedPart('/*/SETTINGS/SYSTEM_SETTINGS');
    values = '<SYSTEM_VALUES>' + loadedPart('/*/DATA/SYSTEM_VALUES') + '</SYSTEM_VALUES>';
  }
  var full = FullScanEventCtrl.present ? await FullScanEventCtrl.call('GetScansAsXML') : loadedPart('/*/DATA/FULL_SCANS');
  var sim = SimScanEventCtrl.present ? await SimScanEventCtrl.call('GetScansAsXML') : loadedPart('/*/DATA/SIM_SCANS');
  var solvents = '', c1 = '', c2 = '';
  if (AxisCtrl.present) {
    var n = await AxisCtrl.call('SolventCount');
    for (var i = 0; i < n; ++i)
      solvents += '<SOLVENT_DELAY><START_TIME>' + minutes(await AxisCtrl.call('SolventStart', i)) + '</START_TIME><END_TIME>' +
                  minutes(await AxisCtrl.call('SolventEnd', i)) + '</END_TIME></SOLVENT_DELAY>';
    for (var kind = 1; kind <= 2; ++kind) {
      var m = await AxisCtrl.call('ContactSize', kind), out = '';
      for (var j = 0; j < m; ++j)
        out += '<CONTACT_' + kind + '><START_TIME>' + minutes(await AxisCtrl.call('ContactStart', kind, j)) +
               '</START_TIME><END_TIME>' + minutes(await AxisCtrl.call('ContactEnd', kind, j)) + '</END_TIME></CONTACT_' + kind + '>';
      if (kind === 1) c1 = out; else c2 = out;
    }
  } else {
    solvents = loadedPart('/*/DATA/SOLVENT_DELAYS');
    c1 = loadedPart('/*/DATA/CONTACT_1S');
    c2 = loadedPart('/*/DATA/CONTACT_2S');
  }
  var cfg = AxisCtrl.present
      ? '<RAW_DISPLAY_FILE>' + (await AxisCtrl.call('GetDisplayFileInXML') || '') + '</RAW_DISPLAY_FILE>' +
        '<USE_DEFAULT_TUNE_FILE>' + fmtValue(await AxisCtrl.get('UseDefaultTuneFile')) + '</USE_DEFAULT_TUNE_FILE>' +
        '<TUNE_FILE>' + (await AxisCtrl.call('GetTuneFileInXML') || '') + '</TUNE_FILE>' +
        '<SELECTED_TUNE_FILE>' + (await AxisCtrl.call('GetSelectedTuneFileInXML') || '') + '</SELECTED_TUNE_FILE>' +
        '<STOP_AFTER_INSTR>' + fmtValue(await AxisCtrl.get('StopAfterInstr')) + '</STOP_AFTER_INSTR>'
      : ['RAW_DISPLAY_FILE', 'USE_DEFAULT_TUNE_FILE', 'TUNE_FILE', 'SELECTED_TUNE_FILE', 'STOP_AFTER_INSTR']
            .map(function (e) { return xmlOf(g_xmldoc && selectSingleNode(g_xmldoc, '/*/CONFIGURATION/' + e)); }).join('');
  var inlet = escapeText(await Corekit.GCInletConfig());
  return '<INSTRUMENT_METHOD><HEADER><ANALYSIS_TIME>' + String(await GetAnalysisTime()) + '</ANALYSIS_TIME></HEADER>' +
         '<CONFIGURATION>' + cfg + '<GCINLETCONFIG>' + inlet + '</GCINLETCONFIG>' + g_xmlProbeRampXML + '</CONFIGURATION>' +
         '<SETTINGS><SYSTEM_SETTINGS>' + settings + '</SYSTEM_SETTINGS></SETTINGS>' +
         '<DATA>' + values + '<FULL_SCANS> ' + (full || '') + '</FULL_SCANS><SIM_SCANS>' + (sim || '') + '</SIM_SCANS>' +
         '<SOLVENT_DELAYS>' + solvents + '</SOLVENT_DELAYS><CONTACT_1S>' + c1 + '</CONTACT_1S><CONTACT_2S>' + c2 +
         '</CONTACT_2S></DATA></INSTRUMENT_METHOD>';
}
function fmtValue(v) {
  if (v === true) return '1';
  if (v === false) return '0';
  return v === undefined || v === null ? '' : escapeText(String(v));
}
function escapeText(t) { return String(t || '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'); }

async function dataRows(grid) {
  if (!grid.present) return 0;
  var n = await grid.get('NumRows');
  return n > 1 ? n - 1 : 0;
}

async function GetAnalysisTime() {
  var end = 0;
  var grids = [[FullScanEventCtrl, g_FS_TimeRangeCol], [SimScanEventCtrl, g_SS_TimeRangeCol]];
  for (var g = 0; g < grids.length; ++g) {
    var n = await dataRows(grids[g][0]);
    for (var row = 1; row <= n; ++row) end = Math.max(end, Number(await grids[g][0].call('RealRangeCellValueMax', row, grids[g][1])) || 0);
  }
  return end;
}

async function ScanEventCount() {
  var groups = SimScanEventCtrl.present ? await SimScanEventCtrl.get('NumGroups') : 0;
  return (await dataRows(FullScanEventCtrl)) + (await dataRows(SimScanEventCtrl)) - (groups || 0);
}
async function CheckScanEventCount() {
  var full = (await ScanEventCount()) >= g_cMaxScans;
  MenuItem('menuAddFull', !full);
  MenuItem('menuAddSim', !full);
}

// ------------------------------------------------------------ scan grids
async function NewConfigScanLists() {
  if (g_nScanEventsConfigured) return;
  await FullScanEventCtrl.put('EnableDrag', false);
  await FullScanEventCtrl.put('EnableColDrag', false);
  await FullScanEventCtrl.put('GroupingEnabled', false);
  await SimScanEventCtrl.put('EnableDrag', false);
  await SimScanEventCtrl.put('EnableColDrag', false);
  await SimScanEventCtrl.put('GroupingEnabled', true);
  await FullScanEventCtrl.call('LoadScanListResource', g_nInstrumentId, FULL_SCAN_TYPE);
  await SimScanEventCtrl.call('LoadScanListResource', g_nInstrumentId, SIM_SCAN_TYPE);
  var text = xmlOf(g_xmldoc);
  g_ScansLoading = true;
  try {
    var nFull = await FullScanEventCtrl.call('LoadScans', g_nInstrumentId, FULL_SCAN_TYPE, text) || 0;
    MenuItem('menuCreateGroup', false);
    MenuItem('menuUngroup', false);
    if (nFull > 0) {
      await ShowScanGrid(0);
      await FullScanEventCtrl.call('SetFocus', nFull, 1);
    } else {
      MenuItem('menuDelete', false);
    }
    var nSim = await SimScanEventCtrl.call('LoadScans', g_nInstrumentId, SIM_SCAN_TYPE, text) || 0;
    if (nSim > 0) {
      await ShowScanGrid(1);
      await SimScanEventCtrl.call('SetFocus', nSim, 1);
      var grouped = await SimScanEventCtrl.call('IsGroupRow', nSim);
      MenuItem('menuCreateGroup', !grouped);
      MenuItem('menuUngroup', !!grouped);
    } else {
      MenuItem('menuCreateGroup', false);
      MenuItem('menuUngroup', false);
      MenuItem('menuDelete', false);
    }
  } finally {
    g_ScansLoading = false;
  }
  if ((await ScanBarState()) === 0) await ScanNavBarCtrl_ChangedState(0);
  await ActiveScanOff();
  await ChangeTrace('');
  await ScaleXAxis();
  g_nScanEventsConfigured = true;
}

// Shows the full-scan (0) or the SIM grid (1), toggling the scan bar.
async function ShowScanGrid(state) {
  if ((await ScanBarState()) === state) return;
  if (ScanNavBarCtrl.present) await ScanNavBarCtrl.call('ToggleState');
  else await ScanNavBarCtrl_ChangedState(state);
}

async function ScanNavBarCtrl_ChangedState(id) {
  var row = g_nCurScanRow;
  if (id === 0) {
    setLeft('tagSimScanEditor', -3000);
    setLeft('tagFullScanEditor', 5);
    g_strScanType = 'Full Scan Events';
    MenuItem('menuCreateGroup', false);
    MenuItem('menuUngroup', false);
    MenuItem('menuDelete', row >= 1 && g_nRowsHighlighted_Full <= 1);
    if ((await dataRows(FullScanEventCtrl)) > 0) await ScaleXAxis();
  } else {
    setLeft('tagSimScanEditor', 30);
    setLeft('tagFullScanEditor', -3000);
    g_strScanType = 'SIM Scan Events';
    if (row >= 1) {
      var grouped = await SimScanEventCtrl.call('IsGroupRow', row);
      MenuItem('menuCreateGroup', !grouped);
      MenuItem('menuUngroup', !!grouped);
    } else {
      MenuItem('menuDelete', false);
      MenuItem('menuCreateGroup', false);
      MenuItem('menuUngroup', false);
    }
    if ((await dataRows(SimScanEventCtrl)) > 0) await ScaleXAxis();
  }
  document.getElementById('tagScanTitle').textContent = g_strScanType;
  await ActiveScanOff();
  await ChangeTrace('');
  await OnResize();
}

async function ActiveScanOff() {
  await AxisCtrl.put('ShowPreviewBars', false);
  await AxisCtrl.call('DeactivatePreviewBar');
}

async function ChangeTrace(range) {
  if (!AxisCtrl.present) return;
  var redraw = await AxisCtrl.get('AllowRedraw');
  await AxisCtrl.call('DisplayRawFile', await AxisCtrl.get('DisplayFile'), range);
  await AxisCtrl.put('AllowRedraw', redraw);
}

async function ScaleXAxis() {
  var lo = 8.0, hi = 0.0;
  var grids = [[FullScanEventCtrl, g_FS_TimeRangeCol], [SimScanEventCtrl, g_SS_TimeRangeCol]];
  for (var g = 0; g < grids.length; ++g) {
    var n = await dataRows(grids[g][0]);
    for (var row = 1; row <= n; ++row) {
      lo = Math.min(lo, Number(await grids[g][0].call('RealRangeCellValueMin', row, grids[g][1])));
      hi = Math.max(hi, Number(await grids[g][0].call('RealRangeCellValueMax', row, grids[g][1])));
    }
  }
  if (AxisCtrl.present) {
    var smin = await AxisCtrl.get('GetSpectraMinRT'), smax = await AxisCtrl.get('GetSpectraMaxRT');
    if (typeof smin === 'number' && typeof smax === 'number' && smax > smin) {
      lo = Math.min(lo, smin);
      hi = Math.max(hi, smax);
    }
  }
  if (hi > 0) await AxisCtrl.call('XExtents', lo, hi, 2, 0);
}

function gridOf(isSim) { return isSim ? SimScanEventCtrl : FullScanEventCtrl; }

async function RowChanged(isSim, row) {
  if (g_ScansLoading) return;
  await ActiveScanOff();
  var grid = gridOf(isSim);
  if (row >= 1 && (await ScanBarState()) === (isSim ? 1 : 0)) {
    g_nCurScanRow = row;
    MenuItem('menuDelete', (isSim ? g_nRowsHighlighted_Sim : g_nRowsHighlighted_Full) <= 1);
    var col = isSim ? g_SS_TimeRangeCol : g_FS_TimeRangeCol;
    var name = await grid.call('TextCellValue', row, 0);
    var start = await grid.call('RealRangeCellValueMin', row, col), end = await grid.call('RealRangeCellValueMax', row, col);
    var type = !isSim ? 1 : (await grid.call('IsGroupHeaderRow', row)) ? 0 : 2;
    await AxisCtrl.put('AllowRedraw', false);
    await AxisCtrl.call('ActivatePreviewBar', name, start, end, type);
    await ChangeTrace('');
    await AxisCtrl.put('AllowRedraw', true);
  } else {
    MenuItem('menuDelete', false);
    await ChangeTrace('');
  }
}
function FullScanEventCtrl_RowChanged(row) { return RowChanged(false, row); }
function SimScanEventCtrl_RowChanged(row) { return RowChanged(true, row); }

async function CellChanged(isSim, col, row, changed) {
  if (changed) {
    await StoreMethod();
    g_nCurScanCol = col;
    if (col === (isSim ? g_SS_TimeRangeCol : g_FS_TimeRangeCol)) await ScaleXAxis();
    await RowChanged(isSim, row);
  } else {
    g_nCurScanRow = row;
    g_nCurScanCol = col;
  }
}
function FullScanEventCtrl_CellChanged(col, row, changed) { return CellChanged(false, col, row, changed); }
function SimScanEventCtrl_CellChanged(col, row, changed) { return CellChanged(true, col, row, changed); }
async function SystemSettingsCtrl_CellChanged(col, row, changed) { if (changed) await StoreMethod(); }

async function ScanKillFocus() {
  MenuItem('menuDelete', false);
  await ChangeTrace('');
  g_nCurScanRow = -1;
}
var FullScanEventCtrl_KillFocus = ScanKillFocus, SimScanEventCtrl_KillFocus = ScanKillFocus;

function SimScanEventCtrl_EnableCreateGroup(canGroup, highlighted) {
  g_nRowsHighlighted_Sim = highlighted;
  MenuItem('menuDelete', highlighted <= 1);
  MenuItem('menuCreateGroup', canGroup > 0);
  MenuItem('menuUngroup', !(canGroup > 0));
}
function FullScanEventCtrl_EnableCreateGroup(canGroup, highlighted) {
  g_nRowsHighlighted_Full = highlighted;
  MenuItem('menuCreateGroup', false);
  MenuItem('menuUngroup', false);
}

async function SimScanEventCtrl_FilterTIC(col, row) {
  if (g_ScansLoading || row < 1) return;
  g_nCurScanRow = row;
  MenuItem('menuDelete', g_nRowsHighlighted_Sim <= 1);
  var mass = Number(await SimScanEventCtrl.call('RealCellValue', row, 1));
  var span = Number(await SimScanEventCtrl.call('RealCellValue', row, 2));
  await ChangeTrace(String(mass - span / 2) + ' - ' + String(mass + span / 2));
}

async function RequestNewRow(isSim) {
  var grid = gridOf(isSim);
  var n = (await grid.get('NumRows')) - 1;
  if (isSim) await AddSimScan(); else await AddFullScan();
  await grid.call('SetCellText', (isSim ? 'Sim' : 'FS') + n, n, 1);
  await grid.call('MoveToCell', n, 2, true);
}
function FullScanEventCtrl_RequestNewRow() { return RequestNewRow(false); }
function SimScanEventCtrl_RequestNewRow() { return RequestNewRow(true); }

async function AddScan(isSim) {
  var grid = gridOf(isSim);
  if (!grid.present) return;
  await ShowScanGrid(isSim ? 1 : 0);
  if ((await dataRows(grid)) === 0) {
    var path = isSim ? g_strSimTemplatePathName : g_strFullScanTemplatePathName;
    var text = path ? await Corekit.OpenXMLFile(path) : '';
    var parsed = parseXml(text);
    if (text && !parsed.error) {
      var n = await grid.call('LoadScans', g_nInstrumentId, isSim ? SIM_SCAN_TYPE : FULL_SCAN_TYPE, xmlOf(parsed.doc));
      if (n > 0) await grid.call('SetFocus', n, 1);
    }
  } else {
    await grid.call('AddScanEvent', g_nCurScanRow);
  }
  await StoreMethod();
  await CheckScanEventCount();
}
function AddFullScan() { return AddScan(false); }
function AddSimScan() { return AddScan(true); }

async function DeleteRow() {
  var isSim = (await ScanBarState()) === 1, grid = gridOf(isSim);
  if (g_nCurScanRow >= 1) {
    await grid.call('DeleteRow', g_nCurScanRow, true);
    var left = await dataRows(grid);
    if (g_nCurScanRow > left) g_nCurScanRow = left >= 1 ? left : -1;
    if (g_nCurScanRow >= 1) {
      await ScaleXAxis();
      await grid.call('SetFocus', g_nCurScanRow, 1);
    }
    await StoreMethod();
    if (g_nCurScanRow < 1) {
      MenuItem('menuDelete', false);
      MenuItem('menuCreateGroup', false);
    }
  }
  await CheckScanEventCount();
}

async function CreateGroup() {
  var header = await SimScanEventCtrl.call('CreateGroup');
  if (header >= 1) await SimScanEventCtrl.call('SetFocus', header, 1);
  await StoreMethod();
}
async function Ungroup() {
  await SimScanEventCtrl.call('Ungroup', g_nCurScanRow);
  await StoreMethod();
}

// ------------------------------------------------------------ timeline
async function AxisCtrl_ScanSelected(name) {
  var row = await FullScanEventCtrl.call('FindEntry', name);
  if (row >= 1) {
    await ShowScanGrid(0);
    await FullScanEventCtrl.call('SetFocus', row, 2);
    return;
  }
  row = await SimScanEventCtrl.call('FindEntry', name);
  if (row >= 1) {
    await ShowScanGrid(1);
    await SimScanEventCtrl.call('SetFocus', row, 3);
  }
}

// The dragged bar's range goes into the row (and a SIM group's header and
// members), and the rebuilt document offers the change for saving.
async function AxisCtrl_ScanEventChanged(start, end) {
  var row = g_nCurScanRow;
  if (row < 1) return;
  var isSim = (await ScanBarState()) === 1, grid = gridOf(isSim);
  var col = isSim ? g_SS_TimeRangeCol : g_FS_TimeRangeCol;
  await grid.call('SetCellRealRange', start, end, row, col);
  if (isSim && (await grid.call('IsGroupRow', row))) {
    var header = (await grid.call('IsGroupHeaderRow', row)) ? row : await grid.call('GetGroupHeaderRowFromRow', row);
    if (header !== row) await grid.call('SetCellRealRange', start, end, header, col);
    await grid.call('UpdateGroupMemberCells', col, header);
  }
  await ScaleXAxis();
  await StoreMethod();
  await RowChanged(isSim, row);
}

async function AxisCtrl_ConfigChanged() {
  await ScaleXAxis();
  await StoreMethod();
}
function AxisCtrl_ContactErased() { return StoreMethod(); }

async function ShowPreview(type) {
  await AxisCtrl.call('ClearPreviewBars');
  var nFull = await dataRows(FullScanEventCtrl), nSim = await dataRows(SimScanEventCtrl);
  var n = nFull + nSim;
  var height = n <= 17 ? 10 : n <= 34 ? 5 : n <= 511 ? 3 : 0;
  if (height) await AxisCtrl.put('PreviewBarHeight', height);
  var sets = [];
  if (type === 'All' || type === 'FullScan') sets.push([FullScanEventCtrl, false, nFull]);
  if (type === 'All' || type === 'SIM') sets.push([SimScanEventCtrl, true, nSim]);
  for (var s = 0; s < sets.length; ++s) {
    var grid = sets[s][0], isSim = sets[s][1], col = isSim ? g_SS_TimeRangeCol : g_FS_TimeRangeCol;
    for (var row = 1; row <= sets[s][2]; ++row) {
      if (await grid.call('IsGroupMemberRow', row)) continue;
      var type2 = !isSim ? 1 : (await grid.call('IsGroupHeaderRow', row)) ? 0 : 2;
      var ok = await AxisCtrl.call('AddPreviewBar', await grid.call('TextCellValue', row, 0),
                                   await grid.call('RealRangeCellValueMin', row, col),
                                   await grid.call('RealRangeCellValueMax', row, col), type2);
      if (ok === false) alert('Cannot have duplicate scan numbers');
    }
  }
  await ChangeTrace('');
  await AxisCtrl.put('ShowPreviewBars', true);
}

// ------------------------------------------------------------ start
corekitReady.then(function () {
  if (Host) Host.controlEvent.connect(dispatchControlEvent);
  Corekit.Close.connect(function (modified) { serial(function () { return Corekit_Close(modified); }); });
});
window.addEventListener('load', function () { serial(OnLoad); });
