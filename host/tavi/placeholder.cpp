// Placeholder unit; the stand-in gains its code with the Java bridge.
