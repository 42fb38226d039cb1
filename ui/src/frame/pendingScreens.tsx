// Screens whose routes exist already but whose content lands later: until then each shows an
// empty content area, as a path without a route does.
export function RecordsPage() {
  return null;
}

export function BatchImportPage() {
  return null;
}
