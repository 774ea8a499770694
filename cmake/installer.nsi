; The workbench's Windows installer and uninstaller. scripts/windows-installer.sh runs makensis
; on it with
;   CS_BUILD    the Windows build folder (installer.nsh, the pictures)
;   CS_FILES    the list of the tree's folders and files (scripts/windows-installer.sh makes it)
;   CS_STAGE    the stripped install tree to pack
;   CS_OUTFILE  the installer to write
;   CS_SIZE_KB  the install tree's size, for the uninstall list
;
; Per machine (into Program Files, with an administrator's rights) or only for the user (no rights
; needed, into LocalAppData\Programs). An update goes over the earlier install in place: a running
; copy is asked to quit first, the new files are unpacked beside the old ones, and only then swapped
; in, file by file; any failure puts the old files back, so the old install keeps working.
Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "${CS_BUILD}/installer.nsh"
!include "${CS_FILES}"

!define CS_NAME "Korvanesti在线客服"
!define CS_EXE "korvanesti-cs.exe"
!define CS_UNINSTALLER "卸载 ${CS_NAME}.exe"
!define CS_KEY "Software\Korvanesti"
!define CS_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanesti"
; Where the program starts itself with Windows (src/platform/autostart.cpp).
!define CS_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define CS_RUN_VALUE "KorvanestiCS"
; The running program's hand-over pipe, per user (src/app/startup.cpp).
!define CS_PIPE "\\.\pipe\korvanesti_cs_client_single_instance_v1_"
; The new files wait here until they are swapped in; the old ones wait in the other until that
; has worked.
!define CS_NEW ".update-new"
!define CS_OLD ".update-old"

Name "${CS_NAME}"
OutFile "${CS_OUTFILE}"
BrandingText "${CS_NAME} ${CS_VERSION}"
VIProductVersion "${CS_VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${CS_NAME}"
VIAddVersionKey /LANG=2052 "CompanyName" "Korvanesti"
VIAddVersionKey /LANG=2052 "FileDescription" "${CS_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${CS_VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${CS_VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Korvanesti"

; Administrators are asked to elevate and may choose; everyone else installs for themselves.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "Korvanesti"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${CS_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallDir"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${CS_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallDir"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WordFunc.nsh

!define MUI_ICON "${CS_ICON}"
!define MUI_UNICON "${CS_ICON}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${CS_HEADER}"
!define MUI_HEADERIMAGE_UNBITMAP "${CS_HEADER}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${CS_WIZARD}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${CS_WIZARD}"
!define MUI_ABORTWARNING

Var Update         ; 1 when an earlier install is updated in place
Var EarlierVersion
Var SwapFailed     ; the file whose swap failed, or empty
Var RollbackDone
Var RemoveData     ; the uninstaller's "同时删除聊天记录和设置"
Var DataBox
Var InUse          ; set by CheckInUse

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpdating
!insertmacro MUI_PAGE_WELCOME
!define MULTIUSER_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpdating
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpdating
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "立即运行"
!define MUI_FINISHPAGE_RUN_FUNCTION RunProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; --- shared by the installer and the uninstaller ---

; Asks this user's running copy to quit through its hand-over pipe, then waits for the exe to be
; free; when it stays in use (an older version that knows no quit request, another user's copy,
; a second profile) the user is asked to close it. $InUse is 1 when it is still running.
!macro CS_CLOSE_RUNNING prefix
Function ${prefix}SendQuitRequest
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    ; The pipe name carries the user's SID, as the program makes it.
    System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r0'
    ${If} $0 <> 0
        System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r2)'
        System::Alloc $2
        Pop $3
        System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i r2, *i .r2) i .r0'
        ${If} $0 <> 0
            System::Call '*$3(p .r4)'
            System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r2) i .r0'
            ${If} $0 <> 0
                System::Call '*$2(&w256 .r4)'
                System::Call 'kernel32::LocalFree(p r2)'
                System::Call 'kernel32::CreateFileW(w "${CS_PIPE}$4", i 0x40000000, i 0, p 0, i 3, i 0, p 0) p .r0'
                ${If} $0 P<> -1
                    DetailPrint "请正在运行的 ${CS_NAME} 退出"
                    System::Call 'kernel32::WriteFile(p r0, m "quit", i 4, *i .r2, p 0)'
                    System::Call 'kernel32::CloseHandle(p r0)'
                ${EndIf}
            ${EndIf}
        ${EndIf}
        System::Free $3
        System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; $InUse 1 while the installed exe is in use by any process: Windows refuses to open a running
; program's file for writing.
Function ${prefix}CheckInUse
    Push $0
    StrCpy $InUse 0
    ${If} ${FileExists} "$INSTDIR\${CS_EXE}"
        ClearErrors
        FileOpen $0 "$INSTDIR\${CS_EXE}" a
        ${If} ${Errors}
            StrCpy $InUse 1
        ${Else}
            FileClose $0
        ${EndIf}
    ${EndIf}
    Pop $0
FunctionEnd

Function ${prefix}CloseRunningCopy
    Push $0
    Call ${prefix}CheckInUse
    ${If} $InUse == 1
        Call ${prefix}SendQuitRequest
        ; Up to 20 s for it to save and end.
        StrCpy $0 0
        ${Do}
            Call ${prefix}CheckInUse
            ${If} $InUse == 0
            ${OrIf} $0 >= 80
                ${Break}
            ${EndIf}
            Sleep 250
            IntOp $0 $0 + 1
        ${Loop}
        ${Do}
            Call ${prefix}CheckInUse
            ${If} $InUse == 0
                ${Break}
            ${EndIf}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${CS_NAME} 正在运行。$\r$\n请在托盘图标的菜单中选择“退出”（其他用户也在使用时请他们也退出），然后点击“重试”。" /SD IDCANCEL IDRETRY +2
            ${Break}
        ${Loop}
    ${EndIf}
    Pop $0
FunctionEnd
!macroend
!insertmacro CS_CLOSE_RUNNING ""
!insertmacro CS_CLOSE_RUNNING "un."

; --- installer ---

Function .onInit
    !insertmacro MULTIUSER_INIT
    StrCpy $Update 0
    ; This version's record, or the record an earlier CPack-made installer left.
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/CurrentUser" $0
    ${If} ${Errors}
        ReadRegStr $0 HKLM "${CS_KEY}" "InstallDir"
        ${If} $0 == ""
            ReadRegStr $0 HKLM "${CS_KEY}\Korvanesti" ""
        ${EndIf}
        ${If} $0 != ""
        ${AndIf} ${FileExists} "$0\${CS_EXE}"
            ${If} $MultiUser.Privileges != "Admin"
            ${AndIf} $MultiUser.Privileges != "Power"
                MessageBox MB_OK|MB_ICONSTOP "此电脑上的 ${CS_NAME} 是为所有用户安装的，更新它需要管理员权限。$\r$\n请以管理员身份运行本安装程序。" /SD IDOK
                SetErrorLevel 2
                Quit
            ${EndIf}
            Call MultiUser.InstallMode.AllUsers
            StrCpy $INSTDIR $0
            StrCpy $Update 1
            ReadRegStr $EarlierVersion HKLM "${CS_UNINSTALL_KEY}" "DisplayVersion"
        ${EndIf}
    ${EndIf}
    ${If} $Update == 0
        ReadRegStr $0 HKCU "${CS_KEY}" "InstallDir"
        ${If} $0 != ""
        ${AndIf} ${FileExists} "$0\${CS_EXE}"
            Call MultiUser.InstallMode.CurrentUser
            StrCpy $INSTDIR $0
            StrCpy $Update 1
            ReadRegStr $EarlierVersion HKCU "${CS_UNINSTALL_KEY}" "DisplayVersion"
        ${EndIf}
    ${EndIf}
    ${If} $Update == 1
        ${If} $EarlierVersion == ""
            StrCpy $EarlierVersion "早先版本"
        ${EndIf}
        MessageBox MB_YESNO|MB_ICONQUESTION "此电脑上已安装 ${CS_NAME} $EarlierVersion（$INSTDIR）。$\r$\n$\r$\n是否更新到 ${CS_VERSION}？聊天记录、设置和密钥都会保留。" /SD IDYES IDYES +2
        Quit
    ${EndIf}
FunctionEnd

Function SkipWhenUpdating
    ${If} $Update == 1
        Abort
    ${EndIf}
FunctionEnd

!macro CS_MAKE_DIR dir
    CreateDirectory "$INSTDIR\${CS_NEW}\${dir}"
    CreateDirectory "$INSTDIR\${CS_OLD}\${dir}"
    CreateDirectory "$INSTDIR\${dir}"
!macroend

; Moves the old file aside and the new one into its place; the first failure stops the rest.
!macro CS_SWAP file
    ${If} $SwapFailed == ""
        ClearErrors
        ${If} ${FileExists} "$INSTDIR\${file}"
            Rename "$INSTDIR\${file}" "$INSTDIR\${CS_OLD}\${file}"
        ${EndIf}
        ; Testing the flag clears it.
        ${If} ${Errors}
            StrCpy $SwapFailed "${file}"
        ${Else}
            Rename "$INSTDIR\${CS_NEW}\${file}" "$INSTDIR\${file}"
            ${If} ${Errors}
                StrCpy $SwapFailed "${file}"
            ${EndIf}
        ${EndIf}
    ${EndIf}
!macroend

; Undoes CS_SWAP up to the file that failed.
!macro CS_UNSWAP file
    ${If} $RollbackDone == 0
        ${If} ${FileExists} "$INSTDIR\${CS_OLD}\${file}"
            Delete "$INSTDIR\${file}"
            Rename "$INSTDIR\${CS_OLD}\${file}" "$INSTDIR\${file}"
        ${ElseIfNot} ${FileExists} "$INSTDIR\${CS_NEW}\${file}"
            ; Placed by this run, with no earlier copy.
            Delete "$INSTDIR\${file}"
        ${EndIf}
        ${If} $SwapFailed == "${file}"
            StrCpy $RollbackDone 1
        ${EndIf}
    ${EndIf}
!macroend

Section "Install"
    SetDetailsPrint both
    Call CloseRunningCopy
    ${If} $InUse == 1
        DetailPrint "${CS_NAME} 仍在运行，未作任何更改"
        SetErrorLevel 3
        Abort "${CS_NAME} 仍在运行，未作任何更改。"
    ${EndIf}

    ; Leftovers of a try that was cut off.
    RMDir /r "$INSTDIR\${CS_NEW}"
    RMDir /r "$INSTDIR\${CS_OLD}"
    CreateDirectory "$INSTDIR"
    !insertmacro CS_FOR_EACH_DIR CS_MAKE_DIR
    ; Everything is unpacked before any old file is touched: a full disk or a broken download
    ; fails here, with the old install as it was.
    SetOutPath "$INSTDIR\${CS_NEW}"
    File /r "${CS_STAGE}/*"
    SetOutPath "$INSTDIR"

    StrCpy $SwapFailed ""
    !insertmacro CS_FOR_EACH_FILE CS_SWAP
    ${If} $SwapFailed != ""
        DetailPrint "无法替换 $SwapFailed，已恢复原来的文件"
        StrCpy $RollbackDone 0
        !insertmacro CS_FOR_EACH_FILE CS_UNSWAP
        RMDir /r "$INSTDIR\${CS_NEW}"
        RMDir /r /REBOOTOK "$INSTDIR\${CS_OLD}"
        ; A fresh install leaves no empty folder behind.
        RMDir "$INSTDIR"
        SetErrorLevel 4
        Abort "无法替换 $SwapFailed，已恢复原来的文件，原来的版本仍可使用。"
    ${EndIf}
    RMDir /r "$INSTDIR\${CS_NEW}"
    RMDir /r /REBOOTOK "$INSTDIR\${CS_OLD}"
    ; Files of earlier versions that this one no longer ships.
    Delete "$INSTDIR\Qt5Multimedia.dll"
    Delete "$INSTDIR\libqt5keychain.dll"
    Delete "$INSTDIR\audio\qtaudio_windows.dll"
    RMDir "$INSTDIR\audio"

    WriteUninstaller "$INSTDIR\${CS_UNINSTALLER}"
    WriteRegStr SHCTX "${CS_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr SHCTX "${CS_KEY}" "Version" "${CS_VERSION}"
    ; An earlier CPack-made installer kept the folder here.
    DeleteRegKey SHCTX "${CS_KEY}\Korvanesti"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "DisplayName" "${CS_NAME}"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "DisplayVersion" "${CS_VERSION}"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${CS_EXE}"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "Publisher" "Korvanesti"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${CS_UNINSTALLER}" /$MultiUser.InstallMode'
    WriteRegStr SHCTX "${CS_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${CS_UNINSTALLER}" /$MultiUser.InstallMode /S'
    WriteRegDWORD SHCTX "${CS_UNINSTALL_KEY}" "EstimatedSize" ${CS_SIZE_KB}
    WriteRegDWORD SHCTX "${CS_UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${CS_UNINSTALL_KEY}" "NoRepair" 1
    DeleteRegValue SHCTX "${CS_UNINSTALL_KEY}" "StartMenu"

    CreateDirectory "$SMPROGRAMS\${CS_NAME}"
    CreateShortcut "$SMPROGRAMS\${CS_NAME}\${CS_NAME}.lnk" "$INSTDIR\${CS_EXE}"
    CreateShortcut "$SMPROGRAMS\${CS_NAME}\卸载 ${CS_NAME}.lnk" "$INSTDIR\${CS_UNINSTALLER}"
    Delete "$SMPROGRAMS\${CS_NAME}\Uninstall.lnk"
SectionEnd

Function .onInstFailed
    RMDir /r "$INSTDIR\${CS_NEW}"
FunctionEnd

; Started through Explorer, so an installer elevated for all users does not hand the program an
; administrator's rights.
Function RunProgram
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${CS_EXE}"'
FunctionEnd

; --- uninstaller ---

Function un.onInit
    !insertmacro MULTIUSER_UNINIT
    StrCpy $RemoveData 0
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/RemoveData" $0
    ${IfNot} ${Errors}
        StrCpy $RemoveData 1
    ${EndIf}
FunctionEnd

; NSIS runs the uninstaller from a copy in a folder of its own in the temporary folder, which
; the copy cannot remove while it runs (Windows then leaves Un.exe there for good when the user
; has no right to delete at the next start); a hidden command removes it once the copy has ended.
Function un.onUninstSuccess
    ${GetFileName} $EXEDIR $0
    StrCpy $0 $0 4
    ${If} $0 == "~nsu"
    ${AndIf} $EXEDIR != $INSTDIR
        ; Not from inside the folder: a process's current folder cannot be removed.
        SetOutPath "$TEMP"
        ; Tried after about 1, 3 and 8 s (ping waits a second between its echoes).
        StrCpy $1 'rd /s /q "$EXEDIR" 2>nul'
        StrCpy $2 'ping -n 2 127.0.0.1 >nul & $1 & ping -n 3 127.0.0.1 >nul & $1 & ping -n 6 127.0.0.1 >nul & $1'
        ExecShell "open" "$SYSDIR\cmd.exe" '/d /c $2' SW_HIDE
    ${EndIf}
FunctionEnd

Function un.DataPage
    !insertmacro MUI_HEADER_TEXT "聊天记录和设置" "选择是否保留本机上的聊天记录、设置和客服密钥。"
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 36u "默认会保留聊天记录、设置和保存的密钥，重新安装后可以继续使用。只删除当前 Windows 用户的数据。"
    Pop $0
    ${NSD_CreateCheckbox} 0 44u 100% 12u "同时删除聊天记录和设置"
    Pop $DataBox
    ${If} $RemoveData == 1
        ${NSD_Check} $DataBox
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
    ${NSD_GetState} $DataBox $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $RemoveData 1
    ${Else}
        StrCpy $RemoveData 0
    ${EndIf}
FunctionEnd

; Removes this user's generic credentials whose names start with $0 (a pattern such as "x/*").
Function un.RemoveCredentials
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    System::Call 'advapi32::CredEnumerateW(w r0, i 0, *i .r1, *p .r2) i .r3'
    ${If} $3 <> 0
        StrCpy $4 0
        ${DoWhile} $4 < $1
            IntPtrOp $5 $4 * 8
            IntPtrOp $5 $2 + $5
            System::Call '*$5(p .r5)'
            ; CREDENTIALW: Flags, Type, then TargetName.
            System::Call '*$5(i, i .r3, p .r5)'
            ${If} $3 = 1
                System::Call 'advapi32::CredDeleteW(p r5, i 1, i 0)'
            ${EndIf}
            IntOp $4 $4 + 1
        ${Loop}
        System::Call 'advapi32::CredFree(p r2)'
    ${EndIf}
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
FunctionEnd

!macro CS_UNINSTALL_FILE file
    Delete "$INSTDIR\${file}"
!macroend
!macro CS_UNINSTALL_DIR dir
    RMDir "$INSTDIR\${dir}"
!macroend

Section "Uninstall"
    SetDetailsPrint both
    Call un.CloseRunningCopy
    ${If} $InUse == 1
        SetErrorLevel 3
        Abort "${CS_NAME} 仍在运行，未作任何更改。"
    ${EndIf}

    !insertmacro CS_FOR_EACH_FILE CS_UNINSTALL_FILE
    Delete "$INSTDIR\Qt5Multimedia.dll"
    Delete "$INSTDIR\libqt5keychain.dll"
    Delete "$INSTDIR\audio\qtaudio_windows.dll"
    RMDir "$INSTDIR\audio"
    !insertmacro CS_FOR_EACH_DIR CS_UNINSTALL_DIR
    RMDir /r "$INSTDIR\${CS_NEW}"
    RMDir /r "$INSTDIR\${CS_OLD}"
    Delete "$INSTDIR\${CS_UNINSTALLER}"
    RMDir "$INSTDIR"

    Delete "$SMPROGRAMS\${CS_NAME}\${CS_NAME}.lnk"
    Delete "$SMPROGRAMS\${CS_NAME}\卸载 ${CS_NAME}.lnk"
    Delete "$SMPROGRAMS\${CS_NAME}\Uninstall.lnk"
    RMDir "$SMPROGRAMS\${CS_NAME}"

    DeleteRegKey SHCTX "${CS_UNINSTALL_KEY}"
    DeleteRegValue SHCTX "${CS_KEY}" "InstallDir"
    DeleteRegValue SHCTX "${CS_KEY}" "Version"
    DeleteRegKey SHCTX "${CS_KEY}\Korvanesti"
    DeleteRegKey /ifempty SHCTX "${CS_KEY}"

    ; The start with Windows, when it points at the exe that is gone (this user's; others keep a
    ; value that Windows passes over).
    ReadRegStr $0 HKCU "${CS_RUN_KEY}" "${CS_RUN_VALUE}"
    ${If} $0 != ""
        ${WordFind} $0 "$INSTDIR\${CS_EXE}" "E+1{" $1
        ${IfNot} ${Errors}
            DeleteRegValue HKCU "${CS_RUN_KEY}" "${CS_RUN_VALUE}"
        ${EndIf}
    ${EndIf}

    ${If} $RemoveData == 1
        ; This user's folders, also after an install for all users.
        SetShellVarContext current
        RMDir /r "$APPDATA\${CS_NAME}"
        RMDir /r "$LOCALAPPDATA\${CS_NAME}"
        StrCpy $0 "${CS_NAME}/*"
        Call un.RemoveCredentials
        ; Names of a build that stored the key through QtKeychain.
        StrCpy $0 "cs/key*"
        Call un.RemoveCredentials
        ${If} $MultiUser.InstallMode == "AllUsers"
            SetShellVarContext all
        ${EndIf}
    ${EndIf}
SectionEnd
