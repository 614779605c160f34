$ErrorActionPreference='Stop'
$ProgressPreference='SilentlyContinue'
$leaseRootPath='SOFTWARE\Ostrevane\NativeForwarding'
$natNamePrefix='Ostrevane-NativeForwarding-'
$taskNamePrefix='Ostrevane-'
$taskDescription='Remove the exact owned Ostrevane native forwarding lease '
$vpnPrefix='10.77.0.0/24'
$vpnNetmaskPrefix='10.77.0.0/255.255.255.0'
$vpnIpv6Prefix='fd77:a7c1:5e3b::/64'
$gatewayIpv4='10.77.0.1'
$gatewayIpv6='fd77:a7c1:5e3b::1'
$adapterOnlyBackend='AdapterOnly'
$winNatBackend='WinNat'
$firewallRulePrefix='Ostrevane-TUN-'
$firewallRuleGroup='Ostrevane owned TUN host access'
$ownerExecutable=<host executable>
$adapterNameLimit=256
$deviceInstanceLimit=200
$taskArgumentLimit=32000
$taskSecurityFlags=0
$taskDirectoryName='Tasks'
$trustedPowerShell=<powershell.exe>
$trustedPnpUtil=<pnputil.exe>
$trustedSystemDirectory=<system directory>
$nativeRuntimeDirectory=<native runtime>
$driverStagePrefix='wintun-stage-'
$driverStageSuffix='.tmp'
$env:PATH=$trustedSystemDirectory
$env:PSModulePath=<modules>
function Test-TrustedSid($sid) { return ($sid.Value -eq 'S-1-5-18' -or $sid.Value -eq 'S-1-5-32-544') }
function Assert-Administrator {
  $principal=[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent())
  if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) { throw 'Native TUN requires administrator permission. Choose userspace mode to run without elevation.' }
}
function Assert-NativeRuntimeAcl([string]$path) {
  $item=Get-Item -LiteralPath $path -Force
  if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { throw 'Native runtime path is a reparse point.' }
  $acl=Get-Acl -LiteralPath $path
  if (-not (Test-TrustedSid $acl.GetOwner([Security.Principal.SecurityIdentifier]))) { throw 'Native runtime owner is not trusted.' }
  $unsafe=[Security.AccessControl.FileSystemRights]'Write,Delete,ChangePermissions,TakeOwnership'
  foreach ($rule in $acl.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])) {
    if ($rule.AccessControlType -eq 'Allow' -and ($rule.FileSystemRights -band $unsafe) -and -not (Test-TrustedSid $rule.IdentityReference)) { throw 'Native runtime permits untrusted writes.' }
  }
}
function Prepare-NativeRuntime {
  if (-not (Test-Path -LiteralPath $nativeRuntimeDirectory)) {
    $security=[Security.AccessControl.DirectorySecurity]::new()
    $security.SetSecurityDescriptorSddlForm('O:BAG:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)')
    [void](New-Item -ItemType Directory -Path $nativeRuntimeDirectory)
    Set-Acl -LiteralPath $nativeRuntimeDirectory -AclObject $security
  }
  Assert-NativeRuntimeAcl $nativeRuntimeDirectory
}
function Assert-LeaseAcl($key) {
  $script:operation='native journal security descriptor'
  $acl=$key.GetAccessControl()
  if (-not (Test-TrustedSid $acl.GetOwner([Security.Principal.SecurityIdentifier]))) { throw 'Native forwarding registry ownership is not trusted.' }
  $unsafe=[Security.AccessControl.RegistryRights]'SetValue,CreateSubKey,Delete,ChangePermissions,TakeOwnership'
  foreach ($rule in $acl.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])) {
    if ($rule.AccessControlType -eq 'Allow' -and ($rule.RegistryRights -band $unsafe) -and -not (Test-TrustedSid $rule.IdentityReference)) { throw 'Native forwarding registry permits writes from an untrusted principal.' }
  }
}
function Open-LeaseRoot([bool]$create) {
  $script:operation='protected native journal lookup'
  $hive=[Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine,[Microsoft.Win32.RegistryView]::Registry64)
  try {
    $root=$hive.OpenSubKey($leaseRootPath,$true)
    if ($null -eq $root) {
      if (-not $create) { return $null }
      $security=[Security.AccessControl.RegistrySecurity]::new()
      $security.SetSecurityDescriptorSddlForm('O:BAG:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)')
      $root=$hive.CreateSubKey($leaseRootPath,[Microsoft.Win32.RegistryKeyPermissionCheck]::ReadWriteSubTree,$security)
    }
  } finally { $hive.Dispose() }
  Assert-LeaseAcl $root
  $script:operation='protected native journal lookup'
  return $root
}
function Read-Lease($root,[string]$id) {
  $script:operation='typed native journal validation'
  $guid=[guid]::Empty
  if (-not [guid]::TryParseExact($id,'D',[ref]$guid)) { throw 'Native forwarding lease identifier is invalid.' }
  $script:operation='native journal entry open'
  $key=$root.OpenSubKey($id,$true)
  if ($null -eq $key) { return $null }
  try {
    Assert-LeaseAcl $key
    $script:operation='native journal value counts'
    $names=@($key.GetValueNames())
    $strings=@('AdapterName','AdapterGuid','AdapterPnp','NatName','Prefix','OwnerCreatedTicks','State','TaskArguments')
    if ($names -contains 'Backend') { $strings+=@('Backend','AdapterLuid') }
    $integers=@('OwnerPid','InterfaceIndex','ForwardingBefore')
    if ($names.Count -ne ($strings.Count+$integers.Count) -or $key.SubKeyCount -ne 0) { throw [IO.InvalidDataException]::new('Native forwarding lease registry is incomplete.') }
    $lease=@{ Id=$id }
    foreach ($name in $strings) {
      $script:operation="native journal string type $name"
      if ($key.GetValueKind($name) -ne [Microsoft.Win32.RegistryValueKind]::String) { throw 'Native forwarding lease string type is invalid.' }
      $script:operation="native journal string value $name"
      $lease[$name]=[string]$key.GetValue($name)
    }
    foreach ($name in $integers) {
      $script:operation="native journal integer type $name"
      if ($key.GetValueKind($name) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { throw 'Native forwarding lease integer type is invalid.' }
      $script:operation="native journal integer value $name"
      $lease[$name]=[int]$key.GetValue($name)
    }
    $script:operation='typed native journal validation'
    if (-not $lease.ContainsKey('Backend')) { $lease['Backend']=$winNatBackend; $lease['AdapterLuid']='' }
    if ($lease.Backend -cne $adapterOnlyBackend -and $lease.Backend -cne $winNatBackend) { throw 'Native forwarding journal backend is invalid.' }
    $script:operation='native journal ownership validation'
    if ($lease.AdapterGuid -cne $id -or $lease.NatName -cne ($natNamePrefix+$id) -or $lease.Prefix -cne $vpnPrefix -or $lease.ForwardingBefore -ne 0 -or $lease.OwnerPid -le 0 -or $lease.InterfaceIndex -lt 0 -or @('Prepared','Active','Releasing') -cnotcontains $lease.State) { throw 'Native forwarding lease ownership fields are invalid.' }
    if ($lease.AdapterName.Length -gt $adapterNameLimit -or -not $lease.AdapterName.EndsWith('-'+$id) -or $lease.AdapterName -cnotmatch '^[A-Za-z0-9_-]+$') { throw 'Native forwarding adapter name is invalid.' }
    $script:operation='native journal owner timestamp validation'
    $ticks=[long]0
    if (-not [long]::TryParse($lease.OwnerCreatedTicks,[ref]$ticks) -or $ticks -le 0) { throw 'Native forwarding owner creation time is invalid.' }
    $script:operation='native journal ownership validation'
    if ($lease.AdapterPnp.Length -gt $deviceInstanceLimit -or ($lease.AdapterPnp -ne '' -and $lease.AdapterPnp -cnotmatch '^SWD\\WINTUN\\[^\r\n]+$')) { throw 'Native forwarding device instance is invalid.' }
    $luid=[uint64]0
    if ($lease.AdapterLuid -ne '' -and (-not [uint64]::TryParse($lease.AdapterLuid,[ref]$luid) -or $luid -eq 0)) { throw 'Native forwarding adapter LUID is invalid.' }
    if ($lease.Backend -ceq $adapterOnlyBackend -and $lease.State -ceq 'Active' -and $lease.AdapterLuid -eq '') { throw 'Active TUN adapter LUID ownership is incomplete.' }
    if ($lease.State -ceq 'Active' -and ($lease.AdapterPnp -eq '' -or $lease.InterfaceIndex -le 0)) { throw 'Active native forwarding ownership is incomplete.' }
    if ($lease.TaskArguments.Length -gt $taskArgumentLimit -or $lease.TaskArguments -cnotmatch '^-NoLogo -NoProfile -NonInteractive -EncodedCommand [A-Za-z0-9+/]+=*$') { throw 'Native forwarding task arguments are invalid.' }
    return [pscustomobject]$lease
  } finally { $key.Dispose() }
}
function Assert-OwnerExited($lease) {
  $script:operation='native lease owner liveness'
  if ($lease.State -ceq 'Releasing') { return }
  $owner=Get-Process -Id $lease.OwnerPid -ErrorAction SilentlyContinue
  if ($null -ne $owner -and $owner.StartTime.ToUniversalTime().Ticks -eq [long]$lease.OwnerCreatedTicks) { throw 'Another live Ostrevane process owns native forwarding.' }
}
function Assert-TaskAcl([string]$name) {
  $script:operation='native task descriptor query'
  $service=New-Object -ComObject Schedule.Service
  $service.Connect()
  $descriptor=[Security.AccessControl.RawSecurityDescriptor]::new($service.GetFolder('\').GetTask($name).GetSecurityDescriptor(7))
  if ($null -eq $descriptor.Owner -or -not (Test-TrustedSid $descriptor.Owner) -or $null -eq $descriptor.DiscretionaryAcl) { throw 'Native forwarding cleanup task owner or DACL is not trusted.' }
  foreach ($ace in $descriptor.DiscretionaryAcl) {
    if ($ace -isnot [Security.AccessControl.CommonAce] -or ($ace.AceQualifier -eq 'AccessAllowed' -and -not (Test-TrustedSid $ace.SecurityIdentifier))) { throw 'Native forwarding cleanup task grants untrusted access.' }
  }
  $file=Join-Path (Join-Path $trustedSystemDirectory $taskDirectoryName) $name
  if ((Get-Item -LiteralPath $file -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) { throw 'Native forwarding task file is a reparse point.' }
  $acl=Get-Acl -LiteralPath $file
  if (-not $acl.AreAccessRulesProtected -or -not (Test-TrustedSid $acl.GetOwner([Security.Principal.SecurityIdentifier]))) { throw 'Native forwarding task file ACL is not protected.' }
  foreach ($rule in $acl.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])) {
    if ($rule.AccessControlType -eq 'Allow' -and -not (Test-TrustedSid $rule.IdentityReference)) { throw 'Native forwarding task file grants untrusted access.' }
  }
}
function Protect-Task([string]$name) {
  $service=New-Object -ComObject Schedule.Service
  $service.Connect()
  $service.GetFolder('\').GetTask($name).SetSecurityDescriptor('O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)',$taskSecurityFlags)
  Assert-TaskAcl $name
}
function Get-OwnedTask([string]$id) {
  $script:operation='exact native task query'
  try { return Get-ScheduledTask -TaskPath '\' -TaskName ($taskNamePrefix+$id) -ErrorAction Stop }
  catch [Microsoft.Management.Infrastructure.CimException] {
    if ($_.Exception.NativeErrorCode -eq 'NotFound') { return $null }
    throw ('Exact native cleanup task lookup failed: '+$_.Exception.Message)
  }
}
function Get-OwnedAdapter([string]$id) {
  $script:operation='exact native adapter GUID query'
  try { return @(Get-CimInstance -Namespace root/StandardCimv2 -ClassName MSFT_NetAdapter | Where-Object { $_.InterfaceGuid -eq ('{'+$id+'}') }) }
  catch { throw ('Exact native adapter GUID query failed: '+$_.Exception.Message) }
}
function Assert-OwnedTask([string]$id,$lease) {
  $task=Get-OwnedTask $id
  if ($null -eq $task) { return $null }
  Assert-TaskAcl ($taskNamePrefix+$id)
  $actions=@($task.Actions); $triggers=@($task.Triggers)
  if ($null -eq $lease -or $actions.Count -ne 1 -or $actions[0].Execute -ne $trustedPowerShell -or $actions[0].Arguments -cne $lease.TaskArguments -or $actions[0].WorkingDirectory -ne $trustedSystemDirectory -or $triggers.Count -ne 1 -or $triggers[0].CimClass.CimClassName -ne 'MSFT_TaskBootTrigger' -or @('SYSTEM','S-1-5-18') -notcontains $task.Principal.UserId -or $task.Description -cne ($taskDescription+$id)) { throw 'Native forwarding cleanup task no longer matches its owner.' }
  return $task
}
function Remove-OwnedTask([string]$id,$lease) {
  if ($null -ne (Assert-OwnedTask $id $lease)) { Unregister-ScheduledTask -TaskPath '\' -TaskName ($taskNamePrefix+$id) -Confirm:$false }
}
function Capture-PreparedAdapter($root,[string]$id,$lease,$adapter) {
  if ($lease.AdapterPnp -eq '') {
    if (@('Prepared','Releasing') -cnotcontains $lease.State -or $adapter.Name -cne $lease.AdapterName -or $adapter.PnPDeviceID.Length -gt $deviceInstanceLimit -or $adapter.PnPDeviceID -cnotmatch '^SWD\\WINTUN\\[^\r\n]+$') { throw 'Prepared native adapter no longer matches its exact owner.' }
    $devices=@(Get-CimInstance -ClassName Win32_NetworkAdapter | Where-Object { $_.GUID -eq ('{'+$id+'}') })
    if ($devices.Count -ne 1 -or $devices[0].ServiceName -ne 'wintun' -or $devices[0].PNPDeviceID -cne $adapter.PnPDeviceID) { throw 'Prepared native adapter is not the exact owned Wintun device.' }
    $key=$root.OpenSubKey($id,$true)
    try {
      $key.SetValue('AdapterPnp',[string]$adapter.PnPDeviceID,'String')
      $key.SetValue('InterfaceIndex',[int]$adapter.InterfaceIndex,'DWord')
      if ($lease.Backend -ceq $adapterOnlyBackend) { $key.SetValue('AdapterLuid',([uint64]$adapter.NetLuid).ToString(),'String') }
      $key.Flush()
    } finally { $key.Dispose() }
    $lease.AdapterPnp=[string]$adapter.PnPDeviceID; $lease.InterfaceIndex=[int]$adapter.InterfaceIndex
    if ($lease.Backend -ceq $adapterOnlyBackend) { $lease.AdapterLuid=([uint64]$adapter.NetLuid).ToString() }
  }
  if ($lease.AdapterPnp -cne $adapter.PnPDeviceID) { throw 'Native forwarding device ownership was not durably captured; device removal refused.' }
}
function Remove-OwnedLease($root,[string]$id,$lease) {
  $script:operation='native lease cleanup state transition'
  $key=$root.OpenSubKey($id,$true)
  if ($null -eq $key) { throw 'Native forwarding lease disappeared during cleanup.' }
  try { $key.SetValue('State','Releasing','String'); $key.Flush() } finally { $key.Dispose() }
  $lease.State='Releasing'
  $adapters=@(Get-OwnedAdapter $id)
  if ($adapters.Count -gt 1) { throw 'Native forwarding adapter identity is ambiguous.' }
  if ($adapters.Count -eq 1) {
    Capture-PreparedAdapter $root $id $lease $adapters[0]
    if ($lease.Backend -ceq $winNatBackend) {
      $interface=Get-NetIPInterface -InterfaceIndex $adapters[0].InterfaceIndex -AddressFamily IPv4 -PolicyStore ActiveStore
      if ($interface.Forwarding -eq 'Enabled') { Set-NetIPInterface -InterfaceIndex $adapters[0].InterfaceIndex -AddressFamily IPv4 -Forwarding Disabled -PolicyStore ActiveStore }
    }
  }
  if ($lease.Backend -ceq $winNatBackend) {
    $script:operation='legacy owned native NAT cleanup'
    $nat=Get-NetNat -Name $lease.NatName -ErrorAction SilentlyContinue
    if ($null -ne $nat) {
      if ($nat.InternalIPInterfaceAddressPrefix -cne $lease.Prefix) { throw 'Native forwarding NAT identity changed; removal refused.' }
      Remove-NetNat -Name $lease.NatName -Confirm:$false
    }
  } else { Remove-OwnedTunnelFirewall $id $lease }
  if ($adapters.Count -eq 1) {
    $script:operation='native lease cleanup state transition'
    $output=@(& $trustedPnpUtil /remove-device $lease.AdapterPnp)
    $code=$LASTEXITCODE
    if (@(Get-OwnedAdapter $id).Count -ne 0) { throw ('Windows has not removed the owned tunnel adapter; exit code '+$code+': '+($output -join ' ')) }
  }
  $stage=Join-Path $nativeRuntimeDirectory ($driverStagePrefix+$id+$driverStageSuffix)
  if (Test-Path -LiteralPath $stage) { Assert-NativeRuntimeAcl $nativeRuntimeDirectory; Assert-NativeRuntimeAcl $stage; Remove-Item -LiteralPath $stage -Force }
  Remove-OwnedTask $id $lease
  $script:operation='native lease cleanup state transition'
  $root.DeleteSubKeyTree($id)
  $root.Flush()
}
function Recover-StaleLease {
  $script:operation='stale native lease recovery'
  $root=Open-LeaseRoot $false
  if ($null -eq $root) { return }
  try {
    $script:operation='stale native lease recovery'
    $ids=@($root.GetSubKeyNames())
    if ($ids.Count -gt 1) { throw 'Native forwarding registry has more than one owner.' }
    foreach ($id in $ids) {
      $lease=$null
      try { $lease=Read-Lease $root $id }
      catch [IO.InvalidDataException] { Remove-IncompleteUnmutatedLease $root $id; continue }
      Assert-OwnerExited $lease
      Remove-OwnedLease $root $id $lease
    }
  } finally { $root.Dispose() }
}
function Remove-IncompleteUnmutatedLease($root,[string]$id) {
  $script:operation='stale native lease recovery'
  $guid=[guid]::Empty
  if (-not [guid]::TryParseExact($id,'D',[ref]$guid)) { throw 'Partial native forwarding lease identifier is invalid.' }
  $key=$root.OpenSubKey($id,$true)
  if ($null -eq $key) { return }
  try {
    Assert-LeaseAcl $key
    $script:operation='stale native lease recovery'
    $backend=$winNatBackend
    if (@($key.GetValueNames()) -contains 'Backend') {
      if ($key.GetValueKind('Backend') -ne [Microsoft.Win32.RegistryValueKind]::String) { throw 'Partial native journal backend type is invalid.' }
      $backend=[string]$key.GetValue('Backend')
      if ($backend -cne $adapterOnlyBackend -and $backend -cne $winNatBackend) { throw 'Partial native journal backend is invalid.' }
    }
  } finally { $key.Dispose() }
  if (@(Get-OwnedAdapter $id).Count -ne 0 -or $null -ne (Get-OwnedTask $id)) { $script:operation='stale native lease recovery'; throw 'Partial native forwarding lease has OS resources and cannot be discarded safely.' }
  $script:operation='stale native lease recovery'
  if ($backend -ceq $winNatBackend -and $null -ne (Get-NetNat -Name ($natNamePrefix+$id) -ErrorAction SilentlyContinue)) { throw 'Partial legacy native forwarding lease still owns a NAT resource.' }
  $root.DeleteSubKeyTree($id)
  $root.Flush()
}
function Assert-TunnelFirewallPolicy {
  $script:operation='Windows host firewall policy preflight'
  foreach ($profile in @(Get-NetFirewallProfile -PolicyStore ActiveStore)) {
    if ($profile.Enabled -eq 'True' -and ($profile.AllowInboundRules -eq 'False' -or $profile.AllowLocalFirewallRules -eq 'False')) { throw 'Windows firewall policy prevents scoped TUN host access rules. Ask the policy administrator to permit this access or choose userspace mode; Ostrevane will not change managed firewall policy.' }
  }
  foreach ($filter in @(Get-NetFirewallApplicationFilter -PolicyStore ActiveStore | Where-Object { $_.Program -eq $ownerExecutable })) {
    foreach ($rule in @($filter | Get-NetFirewallRule)) {
      if ($rule.Enabled -eq 'True' -and $rule.Direction -eq 'Inbound' -and $rule.Action -eq 'Block') { throw 'An existing Windows firewall rule explicitly blocks this application. Allow Ostrevane in your firewall settings or choose userspace mode; existing block rules will not be changed automatically.' }
    }
  }
}
function Get-TunnelFirewallRule([string]$name,[string]$store) { return @(Get-NetFirewallRule -Name $name -PolicyStore $store -ErrorAction SilentlyContinue) }
function Assert-TunnelFirewallRule($rule,[string]$id,$lease,[string]$protocol) {
  $name=$firewallRulePrefix+$id+'-'+$protocol
  if ($rule.Name -cne $name -or $rule.DisplayName -cne $name -or $rule.Group -cne $firewallRuleGroup -or $rule.Description -cne $lease.AdapterGuid -or $rule.Direction -ne 'Inbound' -or $rule.Action -ne 'Allow' -or $rule.Profile -ne 'Any' -or $rule.EdgeTraversalPolicy -ne 'Block' -or $rule.Enabled -ne 'True') { throw 'Owned TUN firewall rule identity changed; modification refused.' }
  $aliases=@(($rule | Get-NetFirewallInterfaceFilter).InterfaceAlias)
  $addresses=$rule | Get-NetFirewallAddressFilter
  $ports=$rule | Get-NetFirewallPortFilter
  $application=$rule | Get-NetFirewallApplicationFilter
  $service=$rule | Get-NetFirewallServiceFilter
  $owned=@($lease.AdapterName,$lease.AdapterGuid)
  if ($aliases.Count -eq 1 -and $lease.AdapterLuid -ne '' -and $aliases[0] -ceq $lease.AdapterLuid -and @(Get-OwnedAdapter $id).Count -eq 0) { $owned+=$lease.AdapterLuid }
  if ($aliases.Count -ne 1 -or $owned -cnotcontains $aliases[0] -or @($addresses.LocalAddress).Count -ne 1 -or $addresses.LocalAddress -ne $gatewayIpv4 -or @($addresses.RemoteAddress).Count -ne 1 -or @($vpnPrefix,$vpnNetmaskPrefix) -notcontains $addresses.RemoteAddress -or $ports.Protocol -ne $protocol -or $ports.LocalPort -ne 'Any' -or $ports.RemotePort -ne 'Any' -or $application.Program -ne 'Any' -or $service.Service -ne 'Any') { throw 'Owned TUN firewall rule scope changed; modification refused.' }
}
function Add-OwnedTunnelFirewall([string]$id,$lease) {
  Assert-TunnelFirewallPolicy
  $script:operation='owned TUN host firewall access'
  foreach ($protocol in @('TCP','UDP','ICMPv4')) {
    foreach ($store in @('PersistentStore','ActiveStore')) {
      if (@(Get-TunnelFirewallRule ($firewallRulePrefix+$id+'-'+$protocol) $store).Count -ne 0) { throw 'The exact TUN firewall rule name already exists; ownership cannot be established.' }
    }
  }
  foreach ($protocol in @('TCP','UDP','ICMPv4')) {
    $name=$firewallRulePrefix+$id+'-'+$protocol
    try { [void](New-NetFirewallRule -Name $name -DisplayName $name -Group $firewallRuleGroup -Description $lease.AdapterGuid -Direction Inbound -Action Allow -Profile Any -EdgeTraversalPolicy Block -Enabled True -InterfaceAlias $lease.AdapterName -LocalAddress $gatewayIpv4 -RemoteAddress $vpnPrefix -Protocol $protocol -PolicyStore PersistentStore) }
    catch { throw 'Windows rejected the owned TUN firewall rule.' }
    $active=@(Get-TunnelFirewallRule $name 'ActiveStore')
    if ($active.Count -ne 1) { throw 'Windows did not activate the owned TUN firewall rule.' }
    Assert-TunnelFirewallRule $active[0] $id $lease $protocol
    if ($active[0].PrimaryStatus -ne 'OK') { throw 'Windows did not activate the owned TUN firewall rule.' }
  }
}
function Remove-OwnedTunnelFirewall([string]$id,$lease) {
  $script:operation='exact owned TUN firewall cleanup'
  $marked=@()
  foreach ($protocol in @('TCP','UDP','ICMPv4')) {
    $rules=@(Get-TunnelFirewallRule ($firewallRulePrefix+$id+'-'+$protocol) 'PersistentStore')
    if ($rules.Count -gt 1) { throw 'Owned TUN firewall rule identity is ambiguous.' }
    if ($rules.Count -eq 1) { Assert-TunnelFirewallRule $rules[0] $id $lease $protocol; $marked+=$rules[0].Name }
  }
  foreach ($name in $marked) {
    Remove-NetFirewallRule -Name $name -PolicyStore PersistentStore
    if (@(Get-TunnelFirewallRule $name 'PersistentStore').Count -ne 0) { throw 'Windows has not removed the owned TUN firewall rule.' }
  }
}
$mutex=$null
$locked=$false
$operation='native transition initialization'
try {
Assert-Administrator
$mutex=[Threading.Mutex]::new($false,'Global\Ostrevane-Native-Forwarding')
try { $locked=$mutex.WaitOne([TimeSpan]::FromSeconds(30)) } catch [Threading.AbandonedMutexException] { $locked=$true }
if (-not $locked) { throw 'Another Ostrevane forwarding transition did not finish in time.' }
$id='3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01'
$root=Open-LeaseRoot $false
if ($null -ne $root) {
try {
$lease=$null
try { $lease=Read-Lease $root $id } catch [IO.InvalidDataException] { Remove-IncompleteUnmutatedLease $root $id }
if ($null -ne $lease) {
Assert-OwnerExited $lease
Remove-OwnedLease $root $id $lease
}
} finally { $root.Dispose() }
}
} catch {
[Console]::Error.WriteLine(('{0}: {1} [{2} line {3} {4}]' -f $operation,$_.Exception.Message,$_.InvocationInfo.MyCommand.Name,$_.InvocationInfo.ScriptLineNumber,$_.Exception.GetType().FullName))
exit 1
} finally {
if ($locked) { $mutex.ReleaseMutex() }
if ($null -ne $mutex) { $mutex.Dispose() }
}