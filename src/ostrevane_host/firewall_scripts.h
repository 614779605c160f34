// The texts of the LAN administration rule's scripts: the wrapper every firewall run travels in,
// the shared library, the four operation bodies, the administrator check and the elevated
// relaunch. The host composes its scripts from them (windows_firewall.h) and the Windows tool
// stand-in recognises a script only when it is made of exactly these texts, so the two can never
// drift apart. Header only, no dependencies: both programs include it.
//
//   std::string script = std::string(firewall_scripts::kPreludeHead) + ...;   // see windows_firewall.cc
#pragma once

#include <string_view>

namespace ostrevane_host::firewall_scripts {

inline constexpr std::string_view kRuleName = "Ostrevane-Host-Administration-LAN";
inline constexpr std::string_view kRuleGroup = "Ostrevane Host Administration";
inline constexpr std::string_view kPort = "58443";

// Every firewall run: a thrown text reaches standard error and the exit code is 1.
inline constexpr std::string_view kWrapHead = "try {\n";
inline constexpr std::string_view kWrapTail = "\n} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }";

// The prelude: these parts around the literals of $name, $group, $program, $address, $network
// and $maskNetwork, then the library and the body, each after a line break.
inline constexpr std::string_view kPreludeHead = "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; $name=";
inline constexpr std::string_view kPreludeGroup = "; $group=";
inline constexpr std::string_view kPreludeProgram = "; $program=";
inline constexpr std::string_view kPreludeAddress = "; $address=";
inline constexpr std::string_view kPreludeNetwork = "; $network=";
inline constexpr std::string_view kPreludeMaskNetwork = "; $maskNetwork=";
inline constexpr std::string_view kPreludeTail = "; $port='58443';";

inline constexpr std::string_view kLibrary = R"PS([Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $protocolTcp=6; $directionInbound=1; $actionAllow=1; $profilePrivate=2; $policyModifyAllowed=0
function Owned-Rule([string]$store) {
  $lookupErrors=$null
  $rules=@(Get-NetFirewallRule -PolicyStore $store -Name $name -ErrorAction SilentlyContinue -ErrorVariable lookupErrors)
  foreach ($lookupError in @($lookupErrors)) { if ([string]$lookupError.CategoryInfo.Category -ne 'ObjectNotFound') { throw $lookupError } }
  if ($rules.Count -eq 0) { return $null }
  if ($rules.Count -gt 1) { throw 'The Ostrevane firewall rule name is not unique. No rules were changed.' }
  $rule=$rules[0]
  $applications=@($rule | Get-NetFirewallApplicationFilter)
  $ports=@($rule | Get-NetFirewallPortFilter)
  $addresses=@($rule | Get-NetFirewallAddressFilter)
  if ($rule.Group -cne $group -or $rule.DisplayName -cne $name -or [string]$rule.Direction -ne 'Inbound' -or [string]$rule.Action -ne 'Allow' -or [string]$rule.Profile -ne 'Private' -or [string]$rule.EdgeTraversalPolicy -ne 'Block' -or $applications.Count -ne 1 -or $applications[0].Program -ne $program -or $ports.Count -ne 1 -or [string]$ports[0].Protocol -ne 'TCP' -or @($ports[0].LocalPort).Count -ne 1 -or [string]$ports[0].LocalPort -ne $port -or $addresses.Count -ne 1) { throw 'The existing rule does not belong exclusively to this Ostrevane installation. No rules were changed.' }
  return $rule
}
function Exact-Local([string]$value) { return $value -eq $address -or $value -eq "$address/32" -or $value -eq "$address/255.255.255.255" -or $value -eq "$address-$address" }
function Exact-Remote([string]$value) { return $value -eq $network -or $value -eq $maskNetwork }
function Exact-Rule($rule) {
  if ($null -eq $rule -or [string]$rule.Enabled -ne 'True') { return $false }
  $filter=@($rule | Get-NetFirewallAddressFilter)[0]
  $local=@($filter.LocalAddress); $remote=@($filter.RemoteAddress)
  return $local.Count -eq 1 -and (Exact-Local $local[0]) -and $remote.Count -eq 1 -and (Exact-Remote $remote[0])
}
function Private-Active {
  $profile=Get-NetFirewallProfile -PolicyStore ActiveStore -Name Private
  if ([string]$profile.Enabled -ne 'True' -or [string]$profile.AllowLocalFirewallRules -eq 'False') { return $false }
  foreach ($ip in @(Get-NetIPAddress -AddressFamily IPv4 -IPAddress $address -ErrorAction SilentlyContinue)) {
    if ([string](Get-NetConnectionProfile -InterfaceIndex $ip.InterfaceIndex).NetworkCategory -eq 'Private') { return $true }
  }
  return $false
})PS";

inline constexpr std::string_view kStatusBody = R"PS($policy=New-Object -ComObject HNetCfg.FwPolicy2
$rule=$null
try { $rule=$policy.Rules.Item($name) } catch [System.IO.FileNotFoundException] { $rule=$null }
if ($null -ne $rule -and ($rule.Name -cne $name -or $rule.Grouping -cne $group -or $rule.ApplicationName -ne $program -or $rule.Protocol -ne $protocolTcp -or $rule.Direction -ne $directionInbound -or $rule.Action -ne $actionAllow -or $rule.Profiles -ne $profilePrivate -or $rule.LocalPorts -ne $port -or $rule.EdgeTraversal)) { throw 'The existing rule does not belong exclusively to this Ostrevane installation. No rules were changed.' }
$matches=$null -ne $rule -and $rule.Enabled -and (Exact-Local $rule.LocalAddresses) -and (Exact-Remote $rule.RemoteAddresses)
$private=(Private-Active) -and $policy.LocalPolicyModifyState -eq $policyModifyAllowed
@{exists=($null -ne $rule); matches=[bool]$matches; private_profile_active=[bool]$private} | ConvertTo-Json -Compress)PS";

inline constexpr std::string_view kApplyBody = R"PS(if (-not (Private-Active)) { throw 'This address must belong to a Private Windows network with Windows Firewall enabled and local rules permitted. Ostrevane will not change your network profile or enable the firewall.' }
$existing=Owned-Rule 'PersistentStore'
try {
  if ($null -eq $existing) {
    New-NetFirewallRule -PolicyStore PersistentStore -Name $name -DisplayName $name -Group $group -Enabled True -Profile Private -Direction Inbound -Action Allow -Program $program -Protocol TCP -LocalPort $port -LocalAddress $address -RemoteAddress $network -EdgeTraversalPolicy Block | Out-Null
  } else {
    Set-NetFirewallRule -PolicyStore PersistentStore -Name $name -Enabled False
    Set-NetFirewallRule -PolicyStore PersistentStore -Name $name -LocalAddress $address -RemoteAddress $network
    Set-NetFirewallRule -PolicyStore PersistentStore -Name $name -Enabled True
  }
  if (-not ((Exact-Rule (Owned-Rule 'PersistentStore')) -and (Exact-Rule (Owned-Rule 'ActiveStore')) -and (Private-Active))) { throw 'Windows did not activate the exact private LAN permission.' }
} catch {
  throw ('The Ostrevane LAN rule may be partially changed. Check its current status, then retry or remove the Ostrevane permission. Windows reported: ' + $_.Exception.Message)
})PS";

inline constexpr std::string_view kRemoveBody = R"PS($existing=Owned-Rule 'PersistentStore'
if ($null -ne $existing) { $existing | Remove-NetFirewallRule }
if ($null -ne (Owned-Rule 'PersistentStore') -or $null -ne (Owned-Rule 'ActiveStore')) { throw 'Windows did not remove the Ostrevane LAN permission.' })PS";

inline constexpr std::string_view kExistenceBody = R"PS($policy=New-Object -ComObject HNetCfg.FwPolicy2
try { $null=$policy.Rules.Item($name); 'True' } catch [System.IO.FileNotFoundException] { 'False' })PS";

// Run alone (wrapped, without the prelude and library).
inline constexpr std::string_view kAdministratorCheck =
    "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
    "Principal.WindowsBuiltInRole]::Administrator)";

// The elevated relaunch: these parts around the executable's and the argument text's literals.
inline constexpr std::string_view kRunAsHead = "$ErrorActionPreference='Stop'; $process=Start-Process -FilePath ";
inline constexpr std::string_view kRunAsMiddle = " -ArgumentList ";
inline constexpr std::string_view kRunAsTail =
    " -Verb RunAs -WindowStyle Hidden -Wait -PassThru; if ($process.ExitCode -ne 0) { throw 'Ostrevane could not apply "
    "the firewall change. Review its current status before trying again.' }";

// The texts the scripts throw.
inline constexpr std::string_view kNotUnique = "The Ostrevane firewall rule name is not unique. No rules were changed.";
inline constexpr std::string_view kForeign =
    "The existing rule does not belong exclusively to this Ostrevane installation. No rules were changed.";
inline constexpr std::string_view kNotPrivate =
    "This address must belong to a Private Windows network with Windows Firewall enabled and local rules permitted. "
    "Ostrevane will not change your network profile or enable the firewall.";
inline constexpr std::string_view kNotActivated = "Windows did not activate the exact private LAN permission.";
inline constexpr std::string_view kPartial =
    "The Ostrevane LAN rule may be partially changed. Check its current status, then retry or remove the Ostrevane "
    "permission. Windows reported: ";
inline constexpr std::string_view kNotRemoved = "Windows did not remove the Ostrevane LAN permission.";

}  // namespace ostrevane_host::firewall_scripts
