-- Run by scripts/package.sh on the MSI wixl wrote, one statement a line,
-- for what wixl cannot express. @MSI_VERSION@ and @UPGRADE_CODE@ are the
-- package's.
-- The policy value is written only when CONTROLLER_ADDR was given: an empty
-- one would be a malformed managed setting.
UPDATE Component SET Condition = 'CONTROLLER_ADDR' WHERE Component = 'ManagedController'
-- Secure, so that CONTROLLER_ADDR still reaches the installing service when
-- a non-administrator starts an elevated install.
UPDATE Property SET Value = 'CONTROLLER_ADDR;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE Property = 'SecureCustomProperties'
-- The policy key is this product's: an uninstall takes it along with the
-- value, whose conditional component an uninstall's properties do not select.
INSERT INTO Registry (Registry, Root, `Key`, Name, Component_) VALUES ('RemovePolicyKey', 2, 'SOFTWARE\Policies\Varnell', '-', 'Program')
-- A rebuild of the same version (the build suffix of the version text is not
-- part of an MSI's version) replaces the installed one rather than sitting
-- beside it: wixl's upgrade search stops below this version, so a second one
-- finds this version itself (migrate features 1, minimum and maximum
-- inclusive 256 + 512).
INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Attributes, ActionProperty) VALUES ('@UPGRADE_CODE@', '@MSI_VERSION@', '@MSI_VERSION@', 769, 'WIX_UPGRADE_DETECTED')
