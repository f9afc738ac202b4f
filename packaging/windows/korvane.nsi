; Korvane's installer, made by scripts/package with NSIS (makensis):
;   makensis -DVERSION=4.1 -DSTAGE=<the portable folder> -DOUTFILE=<setup.exe> korvane.nsi
;
; A per-user installation into %LOCALAPPDATA%\Programs\Korvane: Korvane writes its settings,
; reference images, cache and reports into its own folder, which Program Files would not let
; it do without administrator rights. A Start-menu entry and an entry in the installed
; programs list (HKCU). The uninstaller removes the program and keeps the user's settings,
; images and reports unless its "删除设置、参考图和报告" component is ticked.
; Silent: setup.exe /S [/D=FOLDER], uninstall.exe /S.

Unicode true
; A 64-bit installer: Korvane is a 64-bit program (and a 64-bit-only Wine runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE is not defined"
!endif

!define PRODUCT "Korvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane"

Name "${PRODUCT} v${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Korvane"
InstallDirRegKey HKCU "Software\Korvane" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\korvane.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Section "Korvane" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\korvane.exe"
  File "${STAGE}\korvane-cli.exe"
  File "${STAGE}\使用说明.txt"
  File /r "${STAGE}\resources"
  File /r "${STAGE}\models"
  File /r "${STAGE}\LICENSES"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Korvane"
  CreateShortcut "$SMPROGRAMS\Korvane\Korvane.lnk" "$INSTDIR\korvane.exe"
  CreateShortcut "$SMPROGRAMS\Korvane\使用说明.lnk" "$INSTDIR\使用说明.txt"
  CreateShortcut "$SMPROGRAMS\Korvane\卸载 Korvane.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "Software\Korvane" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; What the installer put there; the user's files stay.
Section "un.Korvane" UnSecMain
  SectionIn RO
  Delete "$INSTDIR\korvane.exe"
  Delete "$INSTDIR\korvane-cli.exe"
  Delete "$INSTDIR\使用说明.txt"
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\LICENSES"
  ; The shipped model only: a model of the user's own stays.
  Delete "$INSTDIR\models\fh6_car_select_yolo.onnx"
  RMDir "$INSTDIR\models"
  Delete "$INSTDIR\uninstall.exe"

  Delete "$SMPROGRAMS\Korvane\Korvane.lnk"
  Delete "$SMPROGRAMS\Korvane\使用说明.lnk"
  Delete "$SMPROGRAMS\Korvane\卸载 Korvane.lnk"
  RMDir "$SMPROGRAMS\Korvane"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Korvane"
SectionEnd

; Off unless ticked (and never in a silent uninstall).
Section /o "un.删除设置、参考图和报告" UnSecUserData
  Delete "$INSTDIR\config.json"
  RMDir /r "$INSTDIR\config"
  RMDir /r "$INSTDIR\images"
  RMDir /r "$INSTDIR\cache"
  RMDir /r "$INSTDIR\debug"
  ; The run history, with the copies a damaged database was set aside as.
  Delete "$INSTDIR\history.db"
  Delete "$INSTDIR\history.db-journal"
  Delete "$INSTDIR\history.db-wal"
  Delete "$INSTDIR\history.db-shm"
  Delete "$INSTDIR\history.db.damaged*"
SectionEnd

Section "-un.folder"
  ; Only an empty folder goes.
  RMDir "$INSTDIR"
SectionEnd
