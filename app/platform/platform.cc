// The platform library's anchor; its services live in their own files.
