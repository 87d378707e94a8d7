// Written by cloistra: makes the browser read the launcher's overrides.
pref("general.config.filename", "mozilla.cfg");
pref("general.config.obscure_value", 0);
