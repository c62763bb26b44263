// The route the user was on before opening feedback; the App notes it.
let previousPage: string | null = null;

export function notePage(route: string): void {
  previousPage = route;
}

export function notedPage(): string | null {
  return previousPage;
}
