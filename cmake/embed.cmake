# Embedding of the page scripts and the interface's build output is added by the shell.
