// The bodies of the native network scripts, one statement a line, with their holes (see
// libraries.h): "@@name_text@@" and "@@path_text@@" a Base64 text expression, "@@id@@" the lease
// identifier, "@@pid@@", "@@index@@", "@@limit@@", "@@v4_length@@" and "@@v6_length@@" decimal
// numbers, "@@owner_check@@" empty or kOwnerCheck. Constants only, shared with the stand-in
// program, which runs a body only when it is one of these with its holes filled.
//
//   std::string body = fill(fragments::kPreflight, {{"name_text", powershell::utf8_text_argument(name)}});
#pragma once

#include <string_view>

namespace mesh_vpn::kernel_gateway::windows::fragments {

inline constexpr std::string_view kOwnerCheck = "Assert-OwnerExited $lease";

inline constexpr std::string_view kPreflight = "Recover-StaleLease; Assert-Available (@@name_text@@)\n";

inline constexpr std::string_view kStaleRecovery = "Recover-StaleLease\n";

inline constexpr std::string_view kRuntimeFileCheck = "Assert-NativeRuntimeAcl (@@path_text@@)\n";

inline constexpr std::string_view kAcquire = R"PS(Recover-StaleLease
$operation='native availability preflight'
Assert-Available (@@name_text@@)
$operation='protected native runtime directory'
Prepare-NativeRuntime
$id='@@id@@'
$root=Open-LeaseRoot $true
try {
if ($root.SubKeyCount -ne 0) { throw 'A native forwarding lease already exists.' }
$owner=Get-Process -Id @@pid@@ -ErrorAction Stop
$taskArguments='-NoLogo -NoProfile -NonInteractive -EncodedCommand '+[Console]::In.ReadToEnd()
$key=$root.CreateSubKey($id,$true)
try {
Assert-LeaseAcl $key
$key.SetValue('Backend',$adapterOnlyBackend,'String'); $key.SetValue('AdapterLuid','','String'); $key.SetValue('AdapterName','@@adapter_name@@','String'); $key.SetValue('AdapterGuid',$id,'String'); $key.SetValue('AdapterPnp','','String'); $key.SetValue('NatName',$natNamePrefix+$id,'String'); $key.SetValue('Prefix',$vpnPrefix,'String'); $key.SetValue('OwnerCreatedTicks',$owner.StartTime.ToUniversalTime().Ticks.ToString(),'String'); $key.SetValue('OwnerPid',@@pid@@,'DWord'); $key.SetValue('InterfaceIndex',0,'DWord'); $key.SetValue('ForwardingBefore',0,'DWord'); $key.SetValue('State','Prepared','String'); $key.SetValue('TaskArguments',$taskArguments,'String')
$key.Flush()
} finally { $key.Dispose() }
$root.Flush()
} finally { $root.Dispose() }
$operation='native cleanup task lookup'
if ($null -ne (Get-OwnedTask $id)) { $operation='native cleanup task lookup'; throw 'The cleanup task name already belongs to another task.' }
$action=New-ScheduledTaskAction -Execute $trustedPowerShell -Argument $taskArguments -WorkingDirectory $trustedSystemDirectory
$operation='native cleanup task trigger'
$trigger=New-ScheduledTaskTrigger -AtStartup
$settings=New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::FromSeconds(@@limit@@)) -StartWhenAvailable -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries
$operation='native cleanup task principal'
$principal=New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
$operation='native cleanup task registration'
[void](Register-ScheduledTask -TaskName ($taskNamePrefix+$id) -TaskPath '\' -Action $action -Trigger $trigger -Settings $settings -Principal $principal -Description ($taskDescription+$id))
$operation='native cleanup task access control'
Protect-Task ($taskNamePrefix+$id)
)PS";

inline constexpr std::string_view kCapture = R"PS($id='@@id@@'
$root=Open-LeaseRoot $false
if ($null -eq $root) { throw 'Native forwarding journal is missing during tunnel creation.' }
try {
$lease=Read-Lease $root $id
if ($null -eq $lease -or $lease.State -cne 'Prepared') { throw 'Native forwarding journal is not prepared during tunnel creation.' }
$adapter=@(Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceIndex -eq @@index@@ })
if ($adapter.Count -ne 1 -or $adapter[0].InterfaceGuid -ne ('{'+$id+'}')) { throw 'Created native tunnel has the wrong owned identity.' }
Capture-PreparedAdapter $root $id $lease $adapter[0]
} finally { $root.Dispose() }
)PS";

inline constexpr std::string_view kActivate = R"PS($id='@@id@@'
$root=Open-LeaseRoot $false
if ($null -eq $root) { throw 'Native forwarding journal is missing.' }
try {
$lease=Read-Lease $root $id
if ($null -eq $lease -or $lease.State -cne 'Prepared' -or $lease.Backend -cne $adapterOnlyBackend) { throw 'Owned TUN journal is not prepared for host access.' }
Assert-TunnelNetworkAvailable @@index@@
$operation='owned native tunnel identity validation'
$adapter=@(Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceIndex -eq @@index@@ })
if ($adapter.Count -ne 1 -or $adapter[0].InterfaceGuid -ne ('{'+$id+'}') -or $adapter[0].Name -cne $lease.AdapterName -or $adapter[0].PnPDeviceID -cnotmatch '^SWD\\WINTUN\\[^\r\n]+$') { throw 'Created tunnel does not match the owned adapter lease.' }
$key=$root.OpenSubKey($id,$true); try { $key.SetValue('InterfaceIndex',@@index@@,'DWord'); $key.SetValue('AdapterPnp',[string]$adapter[0].PnPDeviceID,'String'); $key.Flush() } finally { $key.Dispose() }
$operation='owned TUN host isolation'
foreach ($family in @('IPv4','IPv6')) { Set-NetIPInterface -InterfaceIndex @@index@@ -AddressFamily $family -Forwarding Disabled -WeakHostSend Disabled -WeakHostReceive Disabled -DadTransmits 0 -PolicyStore ActiveStore; $state=Get-NetIPInterface -InterfaceIndex @@index@@ -AddressFamily $family -PolicyStore ActiveStore; if ($state.Forwarding -ne 'Disabled' -or $state.WeakHostSend -ne 'Disabled' -or $state.WeakHostReceive -ne 'Disabled' -or $state.DadTransmits -ne 0) { throw 'Windows did not isolate the owned TUN interface for local host access.' } }
$operation='owned TUN addresses and return routes'
[void](New-NetIPAddress -InterfaceIndex @@index@@ -IPAddress $gatewayIpv4 -PrefixLength @@v4_length@@ -PolicyStore ActiveStore); [void](New-NetIPAddress -InterfaceIndex @@index@@ -IPAddress $gatewayIpv6 -PrefixLength @@v6_length@@ -PolicyStore ActiveStore)
Assert-TunnelAddressesAndRoutes @@index@@
$operation='owned TUN host firewall access'
Add-OwnedTunnelFirewall $id $lease
$operation='owned TUN activation commit'
$key=$root.OpenSubKey($id,$true); try { $key.SetValue('State','Active','String'); $key.Flush() } finally { $key.Dispose() }
} finally { $root.Dispose() }
)PS";

inline constexpr std::string_view kRelease = R"PS($id='@@id@@'
$root=Open-LeaseRoot $false
if ($null -ne $root) {
try {
$lease=$null
try { $lease=Read-Lease $root $id } catch [IO.InvalidDataException] { Remove-IncompleteUnmutatedLease $root $id }
if ($null -ne $lease) {
@@owner_check@@
Remove-OwnedLease $root $id $lease
}
} finally { $root.Dispose() }
}
)PS";

// The crash-cleanup watcher: this head, then a whole composed Release script.
inline constexpr std::string_view kWatcherHead =
    "[Console]::Out.WriteLine('Ostrevane watcher ready'); [Console]::Out.Flush(); [Console]::In.ReadToEnd() | Out-Null; ";

}  // namespace mesh_vpn::kernel_gateway::windows::fragments
