; quarlo-setup.exe: installs the service program, the bridge library and the adapter driver's
; DLL into the program folder, registers and starts the service, and lists the product among
; the installed programs with its uninstaller. Made by tools/package.sh windows:
;   makensis -DVERSION=1.1.24 -DBUILD=1002 -DBIN_DIR=... -DADAPTER_DLL=... -DADAPTER_NAME=... -DICON=quarlo.ico
;            -DOUT_FILE=... [-DRUNNER=quarlo.exe]
; The updater's switches: /VERYSILENT (or /SILENT) installs without a window, /SUPPRESSMSGBOXES
; and /SP- need nothing (a silent run shows no message box, and there is no first prompt),
; /NORESTART needs nothing (it never restarts Windows), /FROMSVC=1 says the service's updater
; started it: the service relaunches the app itself, so the installer does not.
Unicode true
; A 64-bit installer for the 64-bit programs (and no 32-bit layer needed to run it).
Target amd64-unicode
ManifestDPIAware true
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef VERSION | BUILD | BIN_DIR | OUT_FILE | ADAPTER_DLL | ADAPTER_NAME | ICON
  !error "VERSION, BUILD, BIN_DIR, ADAPTER_DLL, ADAPTER_NAME, ICON and OUT_FILE are defined by tools/package.sh"
!endif
!define SERVICE "quarlo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarlo"

Name "Quarlo"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Quarlo"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; The emblem's icon (packaging/make_icons.py --ico), also the listing's through the uninstaller.
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
VIProductVersion "${VERSION}.${BUILD}"
VIAddVersionKey "ProductName" "Quarlo"
VIAddVersionKey "CompanyName" "Quarlo"
VIAddVersionKey "LegalCopyright" "Quarlo"
VIAddVersionKey "FileDescription" "Quarlo"
VIAddVersionKey "FileVersion" "${VERSION}+${BUILD}"
VIAddVersionKey "ProductVersion" "${VERSION}+${BUILD}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var FromService

; Stops the service if it is there and waits until it is stopped (at most 30 s), so its files
; can be replaced or removed. The service's stop takes the tunnel down and keeps the wanted
; state, which the started service restores.
!macro StopService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
  ${If} $0 P<> 0
    ; SERVICE_STOP | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p.r1'
    ${If} $1 P<> 0
      System::Call '*(i, i, i, i, i, i, i) p.r2'
      System::Call 'advapi32::ControlService(p r1, i 1, p r2) i.r3'
      StrCpy $4 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
        ${If} $3 = 0
          ${Break}
        ${EndIf}
        System::Call '*$2(i, i .r3)'
        ${If} $3 = 1
          ${Break}
        ${EndIf}
        Sleep 250
        IntOp $4 $4 + 1
      ${LoopUntil} $4 >= 120
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  StrCpy $FromService 0
  ClearErrors
  ${GetOptions} $R0 "/FROMSVC=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "1"
    StrCpy $FromService 1
  ${EndIf}
FunctionEnd

Section "Quarlo"
  !insertmacro StopService
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${BIN_DIR}/quarlo-service.exe"
  File "${BIN_DIR}/kiv.dll"
  ; The device's cryptography (libgcrypt), which the service loads at start.
  File "${BIN_DIR}/libgcrypt-20.dll"
  File "${BIN_DIR}/libgpg-error-0.dll"
  File "${ADAPTER_DLL}"
!ifdef RUNNER
  File "${RUNNER}"
  CreateShortCut "$SMPROGRAMS\Quarlo.lnk" "$INSTDIR\quarlo.exe"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quarlo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}+${BUILD}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quarlo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Registers the service (or points it at this folder again) and starts it.
  ExecWait '"$INSTDIR\quarlo-service.exe" install' $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP|MB_OK "Служба Quarlo не запустилась. Перезагрузите компьютер, если не поможет, переустановите приложение" /SD IDOK
    SetErrorLevel 1
    Abort
  ${EndIf}
!ifdef RUNNER
  ; Started by the service's updater, the service relaunches the app in the user's session.
  ${If} $FromService = 0
  ${AndIfNot} ${Silent}
    Exec '"$INSTDIR\quarlo.exe"'
  ${EndIf}
!endif
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; Stops the service, deletes its data folder and the service itself.
  ExecWait '"$INSTDIR\quarlo-service.exe" uninstall'
  !insertmacro StopService
  Delete "$INSTDIR\quarlo-service.exe"
  Delete "$INSTDIR\kiv.dll"
  Delete "$INSTDIR\libgcrypt-20.dll"
  Delete "$INSTDIR\libgpg-error-0.dll"
  Delete "$INSTDIR\${ADAPTER_NAME}"
  Delete "$INSTDIR\quarlo.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quarlo.lnk"
  ; The data folder, should the service program have been unable to delete it.
  RMDir /r "$APPDATA\quarlo"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
